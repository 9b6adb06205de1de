// The page's one way to make markup, imported by every module that draws.
//
// Texts that a sandboxed tool controls reach this page (hosts, methods,
// request headers, diff paths, version output, profile names, error texts).
// A script running here could call every native command, which is a way out
// of the sandbox. So markup is made in exactly one way: the `html` tagged
// template below escapes every value it is given (nested `html` results pass
// through as they are), and one function below turns a fragment into nodes,
// for `setHtml` (in place of an element's content) and `prependHtml` (before
// it). Dialog texts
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

// The one sink: the only line that turns markup into nodes. An inert
// template parses it (nothing in it runs or loads while parsed); the two
// forms below only place the nodes it made.
function nodesOf(fragment, caller) {
  const template = document.createElement('template');
  template.innerHTML = trusted(fragment, caller); // eslint-disable-line no-unsanitized/property
  return template.content;
}

// In place of the element's content.
export function setHtml(element, fragment) {
  if (!element) return;
  element.replaceChildren(nodesOf(fragment, 'setHtml'));
}

// Before the element's content.
export function prependHtml(element, fragment) {
  if (!element) return;
  element.prepend(nodesOf(fragment, 'prependHtml'));
}
