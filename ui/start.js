// The local start page: shows the notice the application kept for it (why the console is not
// on a server) once, and lets the person name a server to connect to.
(function () {
  "use strict";
  const ipc = window.__TELLUNE_IPC__;

  function show(element, text) {
    element.textContent = text;
    element.hidden = !text;
  }

  async function showNotice() {
    if (!ipc) return;
    try {
      const notice = await ipc.invoke("startup_notice", {});
      if (typeof notice === "string") show(document.getElementById("notice"), notice);
    } catch (error) {
      show(document.getElementById("notice"), String(error));
    }
  }

  // The page follows the colour mode the console window is dressed in: a chosen mode fixes the
  // page's colour scheme, the system mode leaves it to the system's preference.
  async function followAppearance() {
    if (!ipc) return;
    try {
      const state = await ipc.invoke("desktop_state", {});
      const mode = state.appearance.mode;
      document.documentElement.style.colorScheme = mode === "system" ? "" : mode;
    } catch (error) {
      ipc.invoke("page_error", { message: "appearance: " + String(error) }).catch(() => {});
    }
  }

  document.getElementById("connect").addEventListener("submit", async (event) => {
    event.preventDefault();
    const errorLine = document.getElementById("error");
    show(errorLine, "");
    const url = document.getElementById("server").value;
    try {
      await ipc.invoke("connect", { url });
    } catch (error) {
      show(errorLine, String(error));
    }
  });

  // The field has the keyboard as the page opens, whether or not its window had it then.
  document.getElementById("server").focus();
  followAppearance();
  showNotice();
})();
