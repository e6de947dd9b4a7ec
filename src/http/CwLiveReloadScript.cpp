#include "http/CwLiveReload.h"

namespace cw {

namespace {

// The script every HTML page gets while live reload is on. It listens on
// the event stream; a change of stylesheets alone swaps the page's matching
// <link rel="stylesheet"> elements for fresh copies (a query the cache has
// not seen), any other change reloads the page. A stream that breaks after
// it was open means the server went away: once the server answers again,
// the page reloads, once. A stream refused from the start (too many pages,
// live reload off) is left alone.
//
// A browser keeps at most six HTTP/1.1 connections to a host, and a stream
// holds one for as long as its page is open: with a stream per tab, the
// seventh tab never loads and a reload of six waits for connections their
// old pages still hold. So the tabs of an origin share one stream: the tab
// holding a Web Lock listens and relays each event to the others over a
// BroadcastChannel, and when it goes away the next tab waiting for the
// lock takes over. Where either is missing (a page not from a secure
// context has no locks) each tab listens for itself.
constexpr std::string_view Script = R"js((() => {
  "use strict";
  if (window.corvaneLiveReload) return;
  window.corvaneLiveReload = true;

  const decode = (text) => {
    try { return decodeURIComponent(text); } catch (error) { return text; }
  };
  const isStylesheet = (path) => /\.css$/i.test(decode(path));
  const sameOrigin = (url) => url.origin === location.origin;

  function swapStylesheets(paths) {
    const wanted = new Set(paths.map((path) => "/" + decode(path)));
    const links = [...document.querySelectorAll("link[href]")].filter((link) =>
      link.relList.contains("stylesheet") && sameOrigin(new URL(link.href, location.href)));
    let matched = links.filter((link) =>
      wanted.has(decode(new URL(link.href, location.href).pathname)));
    // A stylesheet that only another one imports matches no link.
    if (matched.length === 0) matched = links;
    for (const link of matched) {
      const url = new URL(link.href, location.href);
      url.searchParams.set("corvane-reload", Date.now().toString(36));
      const fresh = link.cloneNode(false);
      fresh.href = url.href;
      // The old sheet stays until the new one is in, so nothing flickers.
      const done = () => link.remove();
      fresh.addEventListener("load", done, { once: true });
      fresh.addEventListener("error", done, { once: true });
      link.after(fresh);
    }
  }

  let channel = null;
  let quit = null;
  let leaving = false;
  const tell = (message) => { if (channel) channel.postMessage(message); };

  function reload() {
    // A page on its way out does not take the stream only to drop it.
    leaving = true;
    if (quit) quit.abort();
    location.reload();
  }

  function act(data) {
    let change;
    try { change = JSON.parse(data); } catch (error) { return; }
    if (!change || typeof change !== "object") return;
    const paths = Array.isArray(change.paths) ? change.paths.map(String) : [];
    if (!change.more && paths.length > 0 && paths.every(isStylesheet)) swapStylesheets(paths);
    else reload();
  }

  function awaitServer() {
    fetch(location.href, { method: "HEAD", cache: "no-store" })
      .then(() => { tell({ reload: true }); reload(); }, () => setTimeout(awaitServer, 1000));
  }

  function listen() {
    let wasOpen = false;
    let lost = false;
    const source = new EventSource("/.corvane/live");
    source.addEventListener("open", () => {
      if (lost) { tell({ reload: true }); reload(); }
      wasOpen = true;
    });
    source.addEventListener("error", () => {
      if (!wasOpen) {
        if (source.readyState === EventSource.CLOSED) source.close();
        return;
      }
      lost = true;
      if (source.readyState === EventSource.CLOSED) {
        source.close();
        awaitServer();
      }
    });
    source.addEventListener("message", (event) => {
      // Relayed first, and also while this page reloads, so that the
      // other tabs see every event the stream brought.
      tell({ change: String(event.data) });
      act(event.data);
    });
  }

  let locks = null;
  try {
    locks = navigator.locks;
    if (typeof BroadcastChannel !== "function" || !locks || typeof locks.request !== "function" ||
        typeof AbortController !== "function")
      throw new TypeError("nothing to share a stream with");
    channel = new BroadcastChannel("corvane-live-reload");
    quit = new AbortController();
  } catch (error) {
    channel = null;
    listen();
    return;
  }
  channel.addEventListener("message", (event) => {
    const message = event.data;
    if (!message || typeof message !== "object") return;
    if (typeof message.change === "string") act(message.change);
    else if (message.reload === true) reload();
  });
  locks.request("corvane-live-reload", { signal: quit.signal }, () => {
    if (leaving) return undefined;
    listen();
    // Held for the page's life: the lock goes to the next tab in line
    // when this one closes or navigates.
    return new Promise(() => {});
  }).catch(() => {
    // Refused rather than given up (an opaque origin has no locks).
    if (!leaving) listen();
  });
})();
)js";

}  // namespace

std::string_view TCwLiveReload::ClientScript() {
  return Script;
}

}  // namespace cw
