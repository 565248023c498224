const mac = navigator.platform.toUpperCase().includes("MAC");
document.getElementById("label").textContent +=
  " - " + (mac ? "⌘⌥⎋" : "Ctrl+Alt+Esc") + " để dừng";

// What this page draws besides clear space, in CSS pixels: the frame's width, then the top,
// width and height of the label centred along the top edge. The window is cut down to these,
// so that no other part of it hides the screen.
window.overlayLayout = () => {
  const edge = parseFloat(getComputedStyle(document.querySelector(".frame")).borderTopWidth) || 0;
  const label = document.getElementById("label").getBoundingClientRect();
  return [edge, label.top, label.width, label.height];
};
