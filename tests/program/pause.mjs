export const pause = (ms) => new Promise((r) => setTimeout(r, ms));
