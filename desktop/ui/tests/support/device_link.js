// The browser's part of the sign-in: the company server, once the user approves, sends the browser
// back to the agent's one-shot listener with the key and the user.

// Plays that answer to the link the agent opened (`link`, a URL); answers the listener's page.
export async function approveDeviceLink(link, apiKey) {
  const callback = new URL(`http://127.0.0.1:${link.searchParams.get('port')}/callback`);
  callback.search = new URLSearchParams({
    state: link.searchParams.get('state'),
    key: apiKey,
    user_name: 'Ada Lovelace',
    user_login: 'ada',
  });
  return (await fetch(callback)).text();
}
