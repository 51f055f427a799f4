// The demo screen's service worker. A page may register one only in a secure context (over
// HTTPS, or on localhost): the browser test registers it over the server's own HTTPS port under
// a host name. It caches nothing and leaves every request to the network.
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));
