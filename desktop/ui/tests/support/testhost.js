// Speaking to the desktop's test host as its harness: the host prints "listening <address>" first,
// where <address> is the page's own, its fragment holding the run's token
// ("#invoke-token=<64 hex digits>"). The page is opened at exactly that address; the harness's own
// calls carry the token in the same header as the page's.

export const TOKEN_HEADER = 'Tolvenar-Invoke-Token';

// The page's address, its origin and the token, from the host's first line.
export function hostAddress(line) {
  const page = line.replace(/^listening /, '').trim();
  const url = new URL(page);
  const token = new URLSearchParams(url.hash.slice(1)).get('invoke-token');
  if (!token) throw new Error(`the test host printed no token: ${line}`);
  return { page, origin: url.origin, token };
}

// One command as the page sends it; the envelope {ok, value | error}.
export async function hostInvoke(host, cmd, args = {}) {
  const response = await fetch(`${host.origin}/__invoke`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: host.token },
    body: JSON.stringify({ cmd, args }),
  });
  if (!response.ok) throw new Error(`the test host answered ${response.status}: ${await response.text()}`);
  return response.json();
}

// What the page asked of the browser, the notifications and the window.
export async function hostRecorded(host) {
  const response = await fetch(`${host.origin}/__recorded`, { headers: { [TOKEN_HEADER]: host.token } });
  if (!response.ok) throw new Error(`the test host answered ${response.status}: ${await response.text()}`);
  return response.json();
}
