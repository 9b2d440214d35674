// When the page cannot start it says so, offers a reload and reassures: the timer lives in the
// agent, not in this window.

import { el } from './dom.js';
import { errorDetail, friendlyError } from './errors.js';
import { page } from './state.js';

const TITLE = 'Tolvenar needs to restart';
const NOTE = 'Your timer is unaffected — it runs in the background agent, not in this window.';

function reload() {
  location.reload();
}

export function styledFatalScreen(report) {
  const details =
    report.detail && report.detail !== report.message
      ? el('details', { class: 'fatal__details' }, [el('summary', {}, ['Technical details']), el('pre', {}, [report.detail])])
      : null;
  document.body.replaceChildren(
    el('div', { class: 'fatal' }, [
      el('h1', { class: 'fatal__title' }, [TITLE]),
      el('p', { class: 'fatal__body' }, [report.message]),
      el('button', { type: 'button', class: 'btn btn--primary', onclick: reload }, ['Reload']),
      el('p', { class: 'fatal__note' }, [NOTE]),
      details,
    ]),
  );
}

// Styled on its own, for when the style sheet or the styled screen is what failed.
function styled(node, style) {
  Object.assign(node.style, style);
  return node;
}

function fallbackScreen(report) {
  if (!document.body) return;
  const button = styled(el('button', { type: 'button', onclick: reload }, ['Reload']), {
    fontSize: '14px',
    padding: '9px 18px',
    borderRadius: '8px',
    border: 'none',
    background: '#0E7C7B',
    color: '#fff',
    cursor: 'pointer',
  });
  document.body.replaceChildren(
    styled(
      el('div', {}, [
        styled(el('h1', {}, [TITLE]), { fontSize: '18px', margin: '0 0 10px' }),
        styled(el('p', {}, [report.message]), { fontSize: '14px', lineHeight: '1.6', margin: '0 0 18px', color: '#475569' }),
        button,
        styled(el('p', {}, [NOTE]), { fontSize: '12px', lineHeight: '1.6', margin: '18px 0 0', color: '#64748b' }),
      ]),
      { fontFamily: 'system-ui, sans-serif', padding: '32px', maxWidth: '420px', margin: '40px auto', color: '#0f172a' },
    ),
  );
}

export function reportFatal(error, context) {
  const report = { message: friendlyError(error), detail: errorDetail(error) };
  console.error(`[tolvenar] fatal in ${context}`, error);
  if (page.fatalHandler) {
    try {
      page.fatalHandler(report);
      return;
    } catch (handlerError) {
      console.error('[tolvenar] the fatal handler itself threw', handlerError);
    }
  }
  fallbackScreen(report);
}
