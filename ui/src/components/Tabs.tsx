import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { TABS } from '../lib/sources';
import type { TabCounts } from '../lib/rows';
import type { ViewKey } from '../lib/types';

interface Props {
  active: ViewKey;
  counts: TabCounts;
  trashCount: number;
  trashWord: string;
  /** Models in the move log; the Moved tab shows only when there are some. */
  movedCount?: number;
  onChange: (tab: ViewKey) => void;
  onAddFolder: () => void;
}

interface Tab {
  key: ViewKey;
  label: string;
  count: number;
}

export function Tabs({ active, counts, trashCount, trashWord, movedCount = 0, onChange, onAddFolder }: Props) {
  const strip = useRef<HTMLElement>(null);
  // Which ends of the strip hide tabs; each shows a fade.
  const [more, setMore] = useState({ left: false, right: false });

  const measure = () => {
    const el = strip.current;
    if (!el) return;
    const left = el.scrollLeft > 1;
    const right = el.scrollLeft + el.clientWidth < el.scrollWidth - 1;
    setMore((m) => (m.left === left && m.right === right ? m : { left, right }));
  };

  useLayoutEffect(() => {
    measure();
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  });

  const tabs: Tab[] = TABS.map((t) => ({ key: t.key, label: t.label, count: counts[t.key] }));
  tabs.push({ key: 'trash', label: trashWord, count: trashCount });
  if (movedCount > 0) tabs.push({ key: 'moved', label: 'Moved', count: movedCount });

  let cls = 'tabs__strip';
  if (more.left) cls += ' tabs__strip--more-left';
  if (more.right) cls += ' tabs__strip--more-right';
  // The tab that takes the strip's Tab stop: the active one.
  const stop = Math.max(
    0,
    tabs.findIndex((t) => t.key === active),
  );
  const scrollBy = (dx: number) => strip.current?.scrollBy?.({ left: dx, behavior: 'smooth' });
  // One Tab stop for the strip: the arrows, Home and End go from tab to tab
  // and show the tab they reach.
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return;
    const at = stop;
    let next: number;
    if (e.key === 'ArrowRight') next = (at + 1) % tabs.length;
    else if (e.key === 'ArrowLeft') next = (at - 1 + tabs.length) % tabs.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = tabs.length - 1;
    else return;
    e.preventDefault();
    const key = tabs[next]!.key;
    if (key !== active) onChange(key);
    const button = strip.current?.querySelector<HTMLElement>(`[data-tab="${key}"]`);
    button?.focus();
    button?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  };
  return (
    <div class="tabs">
      {/* For the pointer: the arrow keys reach every tab, so these are no Tab stops. */}
      {more.left && (
        <button
          type="button"
          tabIndex={-1}
          class="tabs__more tabs__more--left"
          aria-label="Show the tabs to the left"
          title="More tabs"
          onClick={() => scrollBy(-200)}
        >
          ‹
        </button>
      )}
      <nav
        class={cls}
        role="tablist"
        aria-label="Models by source"
        ref={strip}
        onKeyDown={onKeyDown}
        onScroll={measure}
        onWheel={(e) => {
          // An ordinary wheel turns the strip sideways when it is too narrow.
          const el = e.currentTarget;
          if (el.scrollWidth <= el.clientWidth || e.deltaY === 0 || Math.abs(e.deltaX) > Math.abs(e.deltaY)) return;
          e.preventDefault();
          el.scrollLeft += e.deltaY;
        }}
      >
        {tabs.map((t, i) => (
          <button
            key={t.key}
            type="button"
            role="tab"
            aria-selected={t.key === active}
            tabIndex={i === stop ? 0 : -1}
            data-tab={t.key}
            title={`${t.label} (${t.count})`}
            class={(t.key === active ? 'tab tab--active' : 'tab') + (t.key === 'trash' ? ' tab--trash' : '')}
            onClick={(e) => {
              e.currentTarget.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
              onChange(t.key);
            }}
          >
            {t.label}
            <span class="tab__count">{t.count}</span>
          </button>
        ))}
      </nav>
      {more.right && (
        <button
          type="button"
          tabIndex={-1}
          class="tabs__more tabs__more--right"
          aria-label="Show the tabs to the right"
          title="More tabs"
          onClick={() => scrollBy(200)}
        >
          ›
        </button>
      )}
      <button type="button" class="tab tab--add" title="Add a custom folder to scan" onClick={onAddFolder}>
        + Folder
      </button>
    </div>
  );
}
