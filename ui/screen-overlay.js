const mac = navigator.platform.toUpperCase().includes("MAC");
const shortcut = mac ? "⌘⌥⎋" : "Ctrl+Alt+Esc";
// Opened with ?stop=unavailable when another program holds the shortcut: the tray's item is
// then the way to take the screen back.
const stopUnavailable = new URLSearchParams(location.search).get("stop") === "unavailable";
document.getElementById("label").textContent += stopUnavailable
  ? " - " + shortcut + " không dùng được; chọn “Lấy lại quyền điều khiển màn hình” trên khay để dừng"
  : " - " + shortcut + " để dừng";

// What this page draws besides clear space, in CSS pixels: the frame's width, then the top,
// width and height of the label centred along the top edge. The window is cut down to these,
// so that no other part of it hides the screen. On an `opaque` window (no compositor blends
// it) nothing shows through beside a rounded corner, so the corners are drawn square.
window.overlayLayout = (opaque) => {
  document.documentElement.classList.toggle("opaque", opaque === true);
  const edge = parseFloat(getComputedStyle(document.querySelector(".frame")).borderTopWidth) || 0;
  const label = document.getElementById("label").getBoundingClientRect();
  return [edge, label.top, label.width, label.height];
};
