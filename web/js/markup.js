// The page's one way to make markup, imported by every module that draws.
//
// Texts that a sandboxed tool controls reach this page (hosts, methods,
// request headers, diff paths, version output, profile names, error texts).
// A script running here could call every native command, which is a way out
// of the sandbox. So markup is made in exactly one way: the `html` tagged
// template below escapes every value it is given (nested `html` results pass
// through as they are), and `setHtml` (with `appendHtml`, its appending
// form) is the only place that writes markup into the document. Dialog texts
// go through textContent. The page's Content-Security-Policy allows no inline
// script as a second wall.

// Markup. Fragments made by `html` are remembered here; the sink writes
// nothing else, so no string from anywhere can become markup by accident.
const trustedFragments = new WeakSet();

function escapeHtml(value) {
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function htmlValue(value) {
  if (value !== null && typeof value === 'object' && trustedFragments.has(value)) return value.markup;
  if (Array.isArray(value)) return value.map(htmlValue).join('');
  if (value === null || value === undefined || value === false) return '';
  return escapeHtml(value);
}

// Every attribute in a template is written double-quoted.
export function html(strings, ...values) {
  let markup = strings[0];
  for (let i = 0; i < values.length; i += 1) markup += htmlValue(values[i]) + strings[i + 1];
  const fragment = Object.freeze({ markup });
  trustedFragments.add(fragment);
  return fragment;
}

function trusted(fragment, sink) {
  if (fragment === null || typeof fragment !== 'object' || !trustedFragments.has(fragment)) {
    throw new TypeError(`${sink} takes only html\`…\` fragments`);
  }
  return fragment.markup;
}

// The one sink, in two forms: in place of the element's content, and after it.
export function setHtml(element, fragment) {
  if (!element) return;
  element.innerHTML = trusted(fragment, 'setHtml'); // eslint-disable-line no-unsanitized/property
}

export function appendHtml(element, fragment) {
  if (!element) return;
  element.insertAdjacentHTML('beforeend', trusted(fragment, 'appendHtml')); // eslint-disable-line no-unsanitized/method
}
