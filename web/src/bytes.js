// Serial bytes travel between the page and boardsim as text of one character per byte
// (U+0000 to U+00FF), which JSON carries unchanged.

export function textToBytes(text) {
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
  return bytes;
}

// What a terminal produced from the keyboard (any characters) as UTF-8 bytes, one
// character per byte.
export function keysToText(keys) {
  let text = '';
  for (const byte of new TextEncoder().encode(keys)) text += String.fromCharCode(byte);
  return text;
}
