import { Component, type ComponentChild } from 'preact';

/**
 * Wraps a render function so that it only re-renders when one of its props
 * changes (by identity). Used for table rows, of which there can be thousands.
 */
export function pure<P extends object>(render: (props: P) => ComponentChild, name: string) {
  class Pure extends Component<P> {
    static override displayName = name;
    override shouldComponentUpdate(next: P): boolean {
      const prev = this.props as Record<string, unknown>;
      const n = next as Record<string, unknown>;
      for (const k in n) if (n[k] !== prev[k]) return true;
      for (const k in prev) if (!(k in n)) return true;
      return false;
    }
    override render(): ComponentChild {
      return render(this.props);
    }
  }
  return Pure;
}
