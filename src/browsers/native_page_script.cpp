#include "src/browsers/native_page_script.hpp"

namespace tellune::browsers {

namespace {

constexpr std::string_view kScript = R"js((() => {
  if (Object.prototype.hasOwnProperty.call(window, "__morvikNative")) return;
  const HELD = "The person holds this browser. Wait for hand-back.";
  let held = false;
  let acting = 0;

  const ipc = window.__TELLUNE_IPC__;
  const takeOver = (event) => {
    if (!event.isTrusted || acting > 0 || held) return;
    held = true;
    if (!ipc) return;
    Promise.resolve()
      .then(() => ipc.invoke("native_browser_input", {}))
      .catch((error) => console.warn("Native browser takeover notification failed", error));
  };
  for (const name of ["pointerdown", "keydown", "wheel", "touchstart", "beforeinput", "input",
                      "change", "compositionstart"]) {
    window.addEventListener(name, takeOver, {capture: true, passive: true});
  }

  const pointerEvent = (type, x, y) => {
    const init = {bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0};
    return typeof PointerEvent === "function" ? new PointerEvent(type, init)
                                              : new MouseEvent(type, init);
  };

  const mouse = (params) => {
    if (params.type === "mouseWheel") {
      window.scrollBy({left: Number(params.deltaX) || 0, top: Number(params.deltaY) || 0,
                       behavior: "instant"});
      return;
    }
    if (params.type !== "mousePressed" && params.type !== "mouseReleased")
      throw new Error("Unsupported native mouse operation.");
    const element = document.elementFromPoint(params.x, params.y);
    if (!element) throw new Error("The target is outside the viewport.");
    const init = {bubbles: true, cancelable: true, clientX: params.x, clientY: params.y, button: 0};
    if (params.type === "mousePressed") {
      if (typeof element.focus === "function") element.focus();
      element.dispatchEvent(pointerEvent("pointerdown", params.x, params.y));
      element.dispatchEvent(new MouseEvent("mousedown", init));
    } else {
      element.dispatchEvent(pointerEvent("pointerup", params.x, params.y));
      element.dispatchEvent(new MouseEvent("mouseup", init));
      element.click();
    }
  };

  const focusable = () =>
    Array.from(document.querySelectorAll(
        "a[href], button, input, select, textarea, [tabindex]"))
      .filter((element) => !element.disabled && element.tabIndex >= 0 &&
                           element.getClientRects().length > 0);

  const focusNext = () => {
    const list = focusable();
    if (list.length === 0) return;
    const at = list.indexOf(document.activeElement);
    list[at < 0 ? 0 : (at + 1) % list.length].focus();
  };

  const key = (params) => {
    if (!["Enter", "Tab", "Backspace", "Delete"].includes(params.key))
      throw new Error("Use the desktop keyboard for this native key.");
    if (params.type === "char") return;
    const target = document.activeElement || document.body;
    const press = params.type !== "keyUp";
    const event = new KeyboardEvent(press ? "keydown" : "keyup",
                                    {bubbles: true, cancelable: true, key: params.key,
                                     code: params.code});
    const proceed = target.dispatchEvent(event);
    if (!press || !proceed) return;
    if (params.key === "Enter" && target.form) target.form.requestSubmit();
    else if (params.key === "Backspace") document.execCommand("delete");
    else if (params.key === "Delete") document.execCommand("forwardDelete");
    else if (params.key === "Tab") focusNext();
    else if (params.key === "Enter" &&
             (target instanceof HTMLButtonElement || target instanceof HTMLAnchorElement))
      target.click();
  };

  const handle = Object.freeze({
    get held() { return held; },
    setHeld(value) { held = !!value; },
    command(method, params) {
      if (held) throw new Error(HELD);
      params = params || {};
      if (method === "Input.dispatchMouseEvent") mouse(params);
      else if (method === "Input.insertText") {
        if (!document.execCommand("insertText", false, params.text))
          throw new Error("The focused element does not accept text.");
      } else if (method === "Input.dispatchKeyEvent") key(params);
    },
    action(run) {
      if (held) throw new Error(HELD);
      acting += 1;
      try {
        return run();
      } finally {
        acting -= 1;
      }
    },
  });
  Object.defineProperty(window, "__morvikNative",
                        {value: handle, writable: false, configurable: false, enumerable: false});

  document.addEventListener("click", (event) => {
    const link = event.target instanceof Element ? event.target.closest("a[target]") : null;
    if (link) link.target = "_self";
  }, true);
})();
)js";

constexpr std::string_view kWindowOpenScript = R"js((() => {
  const open = function (url) {
    if (url !== undefined && url !== null && String(url) !== "") window.location.assign(url);
    return null;
  };
  Object.defineProperty(window, "open", {value: open, writable: false, configurable: false});
})();
)js";

}  // namespace

std::string_view native_page_script() {
  return kScript;
}

std::string_view native_window_open_script() {
  return kWindowOpenScript;
}

}  // namespace tellune::browsers
