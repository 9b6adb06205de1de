// A name a sandboxed tool chose (a file in a mirror), as one line of a
// dialog or message: a line feed shown as "⏎", every other control
// character, direction mark or override, invisible format character, line
// or paragraph separator and lone surrogate as "\u" and its hex digits, and
// a long name cut in the middle with "…". Such a name cannot start a line
// of its own, reorder the text after it, hide, or push what follows out of
// view. The same rule as the application's own texts follow.

const NAME_UNITS = 160;

function needsEscape(c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f)
    || c === 0xad || c === 0x061c || c === 0x180e || c === 0xfeff
    || (c >= 0x200b && c <= 0x200f)
    || (c >= 0x2028 && c <= 0x202e)
    || (c >= 0x2060 && c <= 0x206f)
    || (c >= 0xd800 && c <= 0xdfff)
    || (c >= 0xfff9 && c <= 0xfffb);
}

export function shownName(name, maxUnits = NAME_UNITS) {
  // One unit per character shown, an escape being one unit: a cut never
  // splits an escape.
  const units = [];
  for (const ch of String(name ?? '')) {
    const c = ch.codePointAt(0);
    if (c === 0x0a) units.push('⏎');
    else if (needsEscape(c)) units.push(`\\u${c.toString(16).padStart(4, '0')}`);
    else units.push(ch);
  }
  if (units.length <= maxUnits) return units.join('');
  const head = Math.floor((maxUnits - 1) / 2);
  const tail = maxUnits - 1 - head;
  return `${units.slice(0, head).join('')}…${units.slice(units.length - tail).join('')}`;
}
