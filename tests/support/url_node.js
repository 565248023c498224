// Answers, for each case of a corpus file (a JSON array), what Node's URL class makes of it:
// one JSON line per case, in order.
'use strict';
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const fields = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
                'pathname', 'search', 'hash'];
const lines = [];
for (const c of cases) {
  if (c.form) {
    lines.push(JSON.stringify({form: new URLSearchParams(c.form).toString()}));
    continue;
  }
  try {
    const url = c.base === null ? new URL(c.input) : new URL(c.input, c.base);
    if (c.set)
      url[c.set.field] = c.set.value;
    const out = {};
    for (const f of fields)
      out[f] = url[f];
    lines.push(JSON.stringify(out));
  } catch (e) {
    lines.push(JSON.stringify({error: true}));
  }
}
process.stdout.write(lines.join('\n') + '\n');
