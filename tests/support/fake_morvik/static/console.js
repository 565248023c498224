// The console pages' side of fake-morvik: calls the desktop application's commands through
// the bridge it injects and reports every outcome to the server, which journals it.
//
// A page is told what to do by its query string (invoke=NAME&args=JSON, calls=[{name,args}…],
// listen=EVENT, each repeatable) or by the test's script D/page.js, which runs after this one
// and uses window.fakeMorvik.
(() => {
  const page = location.pathname;

  async function report(entry) {
    const body = JSON.stringify({page, href: location.href, ...entry});
    try {
      await fetch('/__test/report', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body,
        keepalive: true,
      });
    } catch (error) {
      // The server is gone; nobody is left to tell.
    }
  }

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  async function invoke(name, args) {
    const bridge = window.__TELLUNE_IPC__;
    let entry;
    if (!bridge) {
      entry = {command: name, args: args ?? null, ok: false, error: 'no bridge'};
    } else {
      try {
        const value = await bridge.invoke(name, args ?? {});
        entry = {command: name, args: args ?? null, ok: true, value: value ?? null};
      } catch (error) {
        entry = {command: name, args: args ?? null, ok: false, error: errorText(error),
                 error_type: typeof error};
      }
    }
    await report(entry);
    return entry;
  }

  async function listen(event) {
    const bridge = window.__TELLUNE_IPC__;
    if (!bridge) {
      await report({listen: event, ok: false, error: 'no bridge'});
      return;
    }
    try {
      await bridge.listen(event, (payload) => report({event, payload: payload ?? null}));
      await report({listen: event, ok: true});
    } catch (error) {
      await report({listen: event, ok: false, error: errorText(error)});
    }
  }

  function parsed(text) {
    try {
      return {value: JSON.parse(text)};
    } catch (error) {
      return {error: errorText(error)};
    }
  }

  async function runQuery() {
    const query = new URLSearchParams(location.search);
    for (const event of query.getAll('listen')) await listen(event);
    const calls = [];
    const names = query.getAll('invoke');
    const args = query.getAll('args');
    names.forEach((name, i) => calls.push({name, args: i < args.length ? args[i] : '{}'}));
    for (const text of query.getAll('calls')) {
      const list = parsed(text);
      if (list.error !== undefined || !Array.isArray(list.value)) {
        await report({ok: false, error: 'calls is not a JSON array'});
        continue;
      }
      for (const call of list.value) calls.push({name: call.name, args: call.args ?? {}});
    }
    for (const call of calls) {
      const callArgs = typeof call.args === 'string' ? parsed(call.args) : {value: call.args};
      if (callArgs.error !== undefined) {
        await report({command: call.name, ok: false, error: 'args is not JSON'});
        continue;
      }
      await invoke(call.name, callArgs.value);
    }
  }

  window.fakeMorvik = Object.freeze({invoke, listen, report});

  const shell = window.__MORVIK_SHELL__;
  const loaded = report({
    loaded: true,
    title: document.title,
    bridge: typeof window.__TELLUNE_IPC__,
    shell: shell === undefined ? null : shell,
  });
  loaded.then(runQuery);
})();
