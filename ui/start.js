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

  showNotice();
})();
