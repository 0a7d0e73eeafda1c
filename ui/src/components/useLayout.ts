import { useEffect, useState } from 'preact/hooks';
import { layoutFor, type Layout } from '../lib/layout';

function current(): Layout {
  return typeof window === 'undefined' ? layoutFor(0, 0) : layoutFor(window.innerWidth, window.innerHeight);
}

/** The layout for the window's size, again whenever the window is resized. */
export function useLayout(): Layout {
  const [layout, setLayout] = useState(current);
  useEffect(() => {
    const onResize = () => {
      const next = current();
      setLayout((l) =>
        l.foldActions === next.foldActions && l.foldBanners === next.foldBanners && l.rowHeight === next.rowHeight
          ? l
          : next,
      );
    };
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return layout;
}
