// How the window arranges itself for its size. Widths and heights are the
// window's inner size in CSS pixels; 0 means not known yet (and in tests),
// which gives the full layout.

/** Below this window width, a row's actions fold into one "⋯" menu button. */
export const FOLD_ACTIONS_BELOW = 1000;

/** Below this width, the usage legend and the duplicates banner fold into single lines. */
export const FOLD_BANNERS_BELOW_WIDTH = 1000;

/** Below this window height the rows get shorter and the banners fold, so that enough rows show. */
export const SHORT_WINDOW_BELOW = 680;

/** The height of one row, as in the style sheet. */
export const ROW_HEIGHT = 52;

/** The height of one row in a short window: still two lines of text. */
export const SHORT_ROW_HEIGHT = 42;

export interface Layout {
  /** Each row shows one "⋯" button that opens a menu of its actions. */
  foldActions: boolean;
  /** The usage legend and the duplicates banner show one line until opened. */
  foldBanners: boolean;
  rowHeight: number;
}

export function layoutFor(width: number, height: number): Layout {
  const short = height > 0 && height < SHORT_WINDOW_BELOW;
  const narrow = width > 0 && width < FOLD_BANNERS_BELOW_WIDTH;
  return {
    foldActions: width > 0 && width < FOLD_ACTIONS_BELOW,
    foldBanners: short || narrow,
    rowHeight: short ? SHORT_ROW_HEIGHT : ROW_HEIGHT,
  };
}
