// Values built into the product. The site address appears in the top bar
// link and at the end of the exported report.

export const SITE_URL = 'https://corvane.app';
export const SITE_HOST = new URL(SITE_URL).host;

/** The version of this build, compared with the update manifest. */
export const APP_VERSION = '0.3.0';

/** How long a toast stays up before it dismisses itself. */
export const TOAST_DURATION_MS = 3500;

/** A toast with a button (Undo) stays longer, so there is time to press it. */
export const TOAST_ACTION_DURATION_MS = 8000;

/** Rows at or above this size take part in the duplicate check. */
export const DUPLICATE_MIN_BYTES = 50_000_000;
