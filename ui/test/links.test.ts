// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setBridge } from '../src/ipc';
import { installLinkHandler } from '../src/state/links';
import { fakeBridge } from './helpers';

let uninstall: () => void = () => {};
let fake: ReturnType<typeof fakeBridge>;

beforeEach(() => {
  fake = fakeBridge({ open_external: () => null });
  setBridge(fake.bridge);
  uninstall = installLinkHandler(document);
});

afterEach(() => {
  uninstall();
  setBridge(null);
  document.body.innerHTML = '';
});

function click(html: string, selector = 'a'): MouseEvent {
  document.body.innerHTML = html;
  const el = document.querySelector(selector)!;
  const event = new MouseEvent('click', { bubbles: true, cancelable: true });
  el.dispatchEvent(event);
  return event;
}

describe('link clicks', () => {
  it.each([
    ['<a href="https://corvane.app/download">x</a>', 'a', 'https://corvane.app/download'],
    ['<a href="mailto:hello@corvane.app">x</a>', 'a', 'mailto:hello@corvane.app'],
    ['<a href="https://corvane.app/"><span class="inner">x</span></a>', '.inner', 'https://corvane.app/'],
  ])('opens %s outside the application', (html, selector, url) => {
    const event = click(html, selector);
    expect(event.defaultPrevented).toBe(true);
    expect(fake.calls).toEqual([{ command: 'open_external', args: { url } }]);
  });

  it.each([
    ['<a href="http://example.com/">x</a>'],
    ['<a href="#top">x</a>'],
    ['<a>no address</a>'],
    ['<button>not a link</button>'],
  ])('leaves %s alone', (html) => {
    const event = click(html, 'body > *');
    expect(event.defaultPrevented).toBe(false);
    expect(fake.calls).toEqual([]);
  });

  it('ignores a failure to open', async () => {
    setBridge(async () => {
      throw 'Only https and mailto links can be opened';
    });
    const event = click('<a href="https://x.example/">x</a>');
    expect(event.defaultPrevented).toBe(true);
    await Promise.resolve();
  });
});
