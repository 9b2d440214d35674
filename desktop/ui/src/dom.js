// Building elements. The views describe what a region holds and the slot is refilled whole, so
// no element is ever patched in place.

const SVG_NS = 'http://www.w3.org/2000/svg';

// Properties copied onto the element as they are; `class`, `title`, `for` and handlers are mapped.
const PLAIN_PROPERTIES = new Set(['id', 'type', 'placeholder', 'disabled']);

export function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null || name === 'value') continue;
    if (name === 'class') node.className = value;
    else if (name === 'title') node.title = value;
    else if (name === 'for') node.htmlFor = value;
    else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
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

export function fill(slot, ...children) {
  slot.replaceChildren(...children.filter((child) => child !== null && child !== undefined));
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
