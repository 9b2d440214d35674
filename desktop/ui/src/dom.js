// Building elements. The views describe all that a region holds, built anew from the state at
// every drawing; `fill` then brings the region's elements in line with the new ones.

const SVG_NS = 'http://www.w3.org/2000/svg';

// Properties copied onto the element as they are; `class`, `title` and `for` are mapped.
const PLAIN_PROPERTIES = new Set(['id', 'type', 'placeholder', 'disabled']);
const HANDLERS = ['onclick', 'onchange', 'oninput', 'onkeydown'];

export function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null || name === 'value') continue;
    if (name === 'class') node.className = value;
    else if (name === 'title') node.title = value;
    else if (name === 'for') node.htmlFor = value;
    else if (HANDLERS.includes(name)) node[name] = value;
    else if (PLAIN_PROPERTIES.has(name)) node[name] = value;
    else node.setAttribute(name, value);
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  // A drop-down can select a value only once its options exist.
  if (props.value !== undefined && props.value !== null) node.value = props.value;
  return node;
}

// Refills a region with `children`, keeping each element that is still wanted and changing only
// what differs. The page redraws every second while the timer runs: a button that is pressed
// during a redraw must be the same button when it is released (or the click is lost), and keeps
// the keyboard focus. Drop-downs are kept too: a choice made with the arrow keys redraws the page
// at once, and the list must still be there, focused, for the next key.
export function fill(slot, ...children) {
  reconcile(slot, children.filter((child) => child !== null && child !== undefined));
}

function sameKind(old, node) {
  return old.nodeName === node.nodeName && (old.nodeType !== Node.ELEMENT_NODE || old.id === node.id);
}

function reconcile(parent, wanted) {
  const existing = [...parent.childNodes];
  wanted.forEach((node, i) => {
    const old = existing[i];
    if (old && sameKind(old, node)) update(old, node);
    else if (old) parent.replaceChild(node, old);
    else parent.append(node);
  });
  for (const extra of existing.slice(wanted.length)) extra.remove();
}

function update(old, node) {
  if (node.nodeType !== Node.ELEMENT_NODE) {
    if (old.nodeValue !== node.nodeValue) old.nodeValue = node.nodeValue;
    return;
  }
  const value = node.value;
  for (const { name } of [...old.attributes]) if (!node.hasAttribute(name)) old.removeAttribute(name);
  for (const { name, value: text } of node.attributes) if (old.getAttribute(name) !== text) old.setAttribute(name, text);
  for (const handler of HANDLERS) old[handler] = node[handler];
  reconcile(old, [...node.childNodes]);
  if (value !== undefined && old.value !== value) old.value = value;
}

function svg(tag, attributes, children = []) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  node.append(...children);
  return node;
}

// The product's mark. Each copy has a gradient id of its own: two marks on one page (title bar
// and sign-in view) must not refer to each other's definitions.
export function logoMark(size) {
  const id = `tq-logo-${Math.random().toString(36).slice(2, 9)}`;
  const gradient = svg('linearGradient', { id, x1: 0, y1: 0, x2: 34, y2: 34, gradientUnits: 'userSpaceOnUse' }, [
    svg('stop', { offset: 0, 'stop-color': '#0E7C7B' }),
    svg('stop', { offset: 1, 'stop-color': '#16A34A' }),
  ]);
  return svg('svg', { width: size, height: size, viewBox: '0 0 34 34', fill: 'none', 'aria-hidden': 'true' }, [
    svg('defs', {}, [gradient]),
    svg('rect', { width: 34, height: 34, rx: 9, fill: `url(#${id})` }),
    svg('path', {
      d: 'M10 11h14M17 11v12',
      stroke: '#fff',
      'stroke-width': 2.4,
      'stroke-linecap': 'round',
      'stroke-linejoin': 'round',
    }),
  ]);
}
