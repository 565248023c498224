// Memory that the desktop libraries keep for the life of the process (caches, type systems,
// connections), which LeakSanitizer reports at exit. Our own leaks stay reported. Built into
// every test program, so the suppressions hold however the program is started.
//
// Boost.Asio's parallel group (the `&&` and `||` of awaitables) is the one exception outside the
// desktop libraries: when the runtime ends with a task suspended in a group, as it destroys
// suspended tasks by design, the group's shared state stays held by the cancellation handler it
// installed and is never freed.

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libcairo.so\n"
         "leak:libX11.so\n"
         "leak:libayatana-appindicator3.so\n"
         "leak:libdbusmenu-glib.so\n"
         "leak:libdbusmenu-gtk3.so\n"
         "leak:libnotify.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libatspi.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libsoup-3.0.so\n"
         "leak:libatk-1.0.so\n"
         "leak:libepoxy.so\n"
         "leak:libgdk_pixbuf-2.0.so\n"
         "leak:boost::asio::experimental::detail::parallel_group\n";
}
