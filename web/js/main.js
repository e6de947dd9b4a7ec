// Served as a module: a browser runs it only if it arrives with a JavaScript
// MIME type, so the line below turning green shows the server's types work.
import { describeLoad } from './status.js';

const status = document.getElementById('script-status');
status.textContent = describeLoad(new Date());
status.classList.add('ran');
