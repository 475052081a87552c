// The page's upload: a file chosen or dropped on #upload is posted to the app as it is (no
// base64 made of it in the page, none undone on the server), and the app's answer, the
// table's columns or why it was refused, goes to the "uploaded" store, which shows it.
(function () {
  "use strict";
  const ROUTE = "_upload";  // the app's upload route, beside the page
  let sent = 0;  // only the last file's answer is shown

  function show(data, n) {
    if (n === sent) {
      window.dash_clientside.set_props("uploaded", {data: Object.assign({n: n}, data)});
    }
  }

  function send(file) {
    const n = ++sent;
    const request = new XMLHttpRequest();
    request.open("POST", ROUTE + "?name=" + encodeURIComponent(file.name));
    request.setRequestHeader("Content-Type", "application/octet-stream");
    // A large file takes a while to send: its share sent so far shows where the table's name
    // will be (the answer replaces it).
    request.upload.onprogress = function (event) {
      if (n === sent && event.lengthComputable && event.total > (1 << 20)) {
        window.dash_clientside.set_props("table-name", {children: "uploading " + file.name +
          ": " + Math.floor(100 * event.loaded / event.total) + "%"});
      }
    };
    request.onload = function () {
      // The route answers in JSON; the server's guard (a refused request, a body over the
      // limit) in a line of text.
      const type = request.getResponseHeader("Content-Type") || "";
      let data;
      try {
        data = type.startsWith("application/json") ? JSON.parse(request.responseText) : null;
      } catch (error) {
        data = null;
      }
      show(data || {error: request.responseText.trim() ||
                          "the upload failed (" + request.status + ")"}, n);
    };
    request.onerror = function () {
      show({error: "the upload did not reach the app: is `liborvek app` still running?"}, n);
    };
    request.send(file);
  }

  function zone(event) {
    return event.target instanceof Element ? event.target.closest("#upload") : null;
  }

  // Taken on the way down (in the document's capture, above the page's root), so that the
  // upload element's own handlers, which would read the file into base64 for a callback,
  // never see these events.
  document.addEventListener("change", function (event) {
    const input = event.target;
    if (input instanceof HTMLInputElement && input.type === "file" && zone(event)) {
      event.stopPropagation();
      if (input.files.length) {
        send(input.files[0]);
      }
      input.value = "";  // the same file chosen again is sent again
    }
  }, true);
  ["dragenter", "dragover", "dragleave", "drop"].forEach(function (name) {
    document.addEventListener(name, function (event) {
      const here = zone(event);
      if (!here) {
        return;
      }
      event.stopPropagation();
      event.preventDefault();  // a file dropped here is the page's, not the browser's to open
      here.style.outline = (name === "dragenter" || name === "dragover") ? "2px solid #2b7a2b" : "";
      if (name === "drop" && event.dataTransfer && event.dataTransfer.files.length) {
        send(event.dataTransfer.files[0]);
      }
    }, true);
  });

  window.dash_clientside = window.dash_clientside || {};
  window.dash_clientside.liborvek = {
    // The "uploaded" store's answer: the columns for each of the six roles, the table's name
    // and no error; or the error, everything else as it was.
    uploaded: function (answer) {
      const keep = window.dash_clientside.no_update;
      if (!answer || answer.error) {
        return [keep, keep, keep, keep, keep, keep, keep, answer ? answer.error : keep];
      }
      const options = answer.columns.map(function (name) { return {label: name, value: name}; });
      return [options, options, options, options, options, options, answer.table, null];
    },
  };
})();
