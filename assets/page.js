// The page side of the window: applies the batches of operations that the application
// sends and forwards click, input and submit events. Texts only ever become text nodes.
(function () {
  "use strict";
  var nodes = new Map();
  var post = function (msg) {
    window.webkit.messageHandlers.velmora.postMessage(JSON.stringify(msg));
  };
  var TYPES = { click: 0, input: 1, submit: 2 };
  // Something other than the white space the application trims off a field's text.
  var NOT_BLANK = /[^\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/;
  var SAFE_LINK = /^https?:\/\//i;
  // The page's policy refuses style attributes; a lag bar's place and length go through its
  // style object instead, and only these properties with a percentage.
  var BAR_PROPS = { left: 1, right: 1, width: 1 };
  var PERCENT = /^-?[0-9]+(\.[0-9]+)?%$/;

  function setBar(el, text) {
    el.style.removeProperty("left");
    el.style.removeProperty("right");
    el.style.removeProperty("width");
    var parts = String(text).split(";");
    for (var i = 0; i < parts.length; i++) {
      var colon = parts[i].indexOf(":");
      if (colon < 0) continue;
      var name = parts[i].slice(0, colon).trim().toLowerCase();
      var value = parts[i].slice(colon + 1).trim();
      if (BAR_PROPS[name] === 1 && PERCENT.test(value)) el.style.setProperty(name, value);
    }
  }

  function forget(root) {
    var stack = [root];
    while (stack.length) {
      var n = stack.pop();
      if (n.__vid !== undefined) nodes.delete(n.__vid);
      for (var c = n.firstChild; c; c = c.nextSibling) stack.push(c);
    }
  }

  function setAttr(el, name, value) {
    var lower = String(name).toLowerCase();
    // Handlers and script addresses never come through attributes.
    if (lower.slice(0, 2) === "on" || lower === "src" || lower === "srcdoc" || lower === "action" ||
        lower === "formaction") return;
    // "#" stays inert: a click on a link never navigates (see forward).
    if (lower === "href" && value !== "#" && !SAFE_LINK.test(value)) return;
    if (lower === "style" && el.classList.contains("lag-bar")) {
      setBar(el, value);
      return;
    }
    el.setAttribute(name, value);
  }

  // The group of heirs of the focused element (see focusHeir).
  function heirGroup(el) {
    for (var n = el; n && n.getAttribute; n = n.parentNode) {
      var g = n.getAttribute("data-heir");
      if (g !== null) return g;
    }
    return null;
  }

  function canFocus(el) {
    return !el.disabled && el.getClientRects().length > 0;
  }

  // Where the focused element left the page, the focus goes to what took its place: the
  // first element of its group after that place, else the last one before it. Without this
  // the focus falls back to the page and the next Tab starts again from the top.
  function focusHeir(mark) {
    var group = mark.__group;
    var after = null;
    var before = null;
    var all = document.querySelectorAll("[data-heir]");
    for (var i = 0; i < all.length; i++) {
      var el = all[i];
      if (el.getAttribute("data-heir") !== group || !canFocus(el)) continue;
      if (mark.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) {
        after = el;
        break;
      }
      before = el;
    }
    var heir = after || before;
    if (heir) heir.focus();
  }

  function apply(ops) {
    var focused = document.activeElement;
    if (focused === document.body) focused = null;
    var mark = null;
    for (var i = 0; i < ops.length; i++) {
      var op = ops[i];
      var n;
      switch (op[0]) {
        case "e":
          n = document.createElement(op[2]);
          // A span's own role, said outright: WebKitGTK leaves off the accessibility bus a
          // span laid out as a block (a flex or grid item), and its text with it.
          if (op[2] === "span") n.setAttribute("role", "generic");
          n.__vid = op[1];
          n.__h = [0, 0, 0];
          nodes.set(op[1], n);
          break;
        case "t":
          n = document.createTextNode(op[2]);
          n.__vid = op[1];
          nodes.set(op[1], n);
          break;
        case "s":
          n = nodes.get(op[1]);
          if (n && n.data !== op[2]) n.data = op[2];
          break;
        case "c":
          n = nodes.get(op[1]);
          if (n) {
            if (op[2]) n.className = op[2];
            else n.removeAttribute("class");
          }
          break;
        case "a":
          n = nodes.get(op[1]);
          if (n) setAttr(n, op[2], op[3]);
          break;
        case "r":
          n = nodes.get(op[1]);
          if (n) n.removeAttribute(op[2]);
          break;
        case "v":
          n = nodes.get(op[1]);
          // op[3] counts the field's input events the application had seen when it chose the
          // value: a value chosen before the user's latest keystroke would undo it. Only a
          // different value is written, so the caret stays where the user is typing.
          if (n && (n.__q | 0) === op[3] && n.value !== op[2]) n.value = op[2];
          break;
        case "h":
          n = nodes.get(op[1]);
          if (n) n.__h[op[2]] = op[3];
          break;
        case "i": {
          var parent = op[1] === 0 ? document.body : nodes.get(op[1]);
          n = nodes.get(op[2]);
          var before = op[3] === 0 ? null : nodes.get(op[3]) || null;
          if (parent && n) parent.insertBefore(n, before);
          break;
        }
        case "d":
          n = nodes.get(op[1]);
          if (n) {
            if (n.parentNode) {
              if (focused && !mark && n.contains(focused)) {
                var group = heirGroup(focused);
                if (group !== null) {
                  mark = document.createComment("");
                  mark.__group = group;
                  n.parentNode.insertBefore(mark, n);
                }
              }
              n.parentNode.removeChild(n);
            }
            forget(n);
          }
          break;
      }
    }
    if (mark) {
      var active = document.activeElement;
      if (mark.isConnected && (!active || active === document.body)) focusHeir(mark);
      if (mark.parentNode) mark.parentNode.removeChild(mark);
    }
  }

  function owner(target) {
    for (var n = target; n; n = n.parentNode) if (n.__vid !== undefined) return n;
    return null;
  }

  function forward(ev) {
    var type = TYPES[ev.type];
    // The view never follows a link or submits a form by itself.
    if (ev.type === "submit") ev.preventDefault();
    if (ev.type === "click") {
      for (var a = ev.target; a; a = a.parentNode) {
        if (a.nodeName === "A") {
          ev.preventDefault();
          break;
        }
      }
    }
    var start = owner(ev.target);
    if (!start) return;
    var handled = false;
    var clear = false;
    for (var n = start; n; n = n.parentNode) {
      var flags = n.__h ? n.__h[type] : 0;
      if (!flags) continue;
      handled = true;
      if (flags & 2) ev.preventDefault();
      if (flags & 8) clear = true;
      if (flags & 4) break;
    }
    if (!handled) return;
    var msg = { k: "ev", t: type, id: start.__vid };
    if (ev.type === "input") {
      msg.v = String(ev.target.value);
      if (ev.target === start) msg.q = start.__q = (start.__q | 0) + 1;
    }
    post(msg);
    // Emptied here, not when the application's answer comes: a key typed in the meantime
    // would join what was submitted.
    if (clear && ev.type === "submit" && ev.target.elements) {
      var fields = Array.prototype.slice.call(ev.target.elements);
      for (var i = 0; i < fields.length; i++) {
        var f = fields[i];
        if (f.tagName !== "INPUT" || f.type !== "text" || !NOT_BLANK.test(f.value)) continue;
        f.value = "";
        f.dispatchEvent(new Event("input", { bubbles: true }));
      }
    }
  }

  document.addEventListener("click", forward);
  document.addEventListener("input", forward);
  document.addEventListener("submit", forward);
  document.addEventListener("dragover", function (ev) { ev.preventDefault(); });
  document.addEventListener("drop", function (ev) { ev.preventDefault(); });

  window.velmora = { apply: apply };
  post({ k: "ready" });
})();
