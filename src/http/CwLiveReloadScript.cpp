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

  function awaitServer() {
    fetch(location.href, { method: "HEAD", cache: "no-store" })
      .then(() => location.reload(), () => setTimeout(awaitServer, 1000));
  }

  let wasOpen = false;
  let lost = false;
  const source = new EventSource("/.corvane/live");
  source.addEventListener("open", () => {
    if (lost) location.reload();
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
    let change;
    try { change = JSON.parse(event.data); } catch (error) { return; }
    const paths = Array.isArray(change.paths) ? change.paths : [];
    if (!change.more && paths.length > 0 && paths.every(isStylesheet)) swapStylesheets(paths);
    else location.reload();
  });
})();
)js";

}  // namespace

std::string_view TCwLiveReload::ClientScript() {
  return Script;
}

}  // namespace cw
