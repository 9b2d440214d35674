import './style.css';

import { installDragRegions } from './bridge.js';
import { reportFatal, styledFatalScreen } from './fatal.js';
import { bootstrap, mountSlots } from './shell.js';
import { page } from './state.js';
import { keepFocusInDialog } from './views/idle.js';

mountSlots(document.getElementById('app'));

window.addEventListener('error', (event) => {
  console.error('[tolvenar] uncaught error', event.error ?? event.message);
});
window.addEventListener('unhandledrejection', (event) => {
  console.error('[tolvenar] unhandled rejection', event.reason);
  event.preventDefault();
});
installDragRegions(document);
keepFocusInDialog(document);

page.fatalHandler = styledFatalScreen;

bootstrap().catch((error) => reportFatal(error, 'bootstrap'));
