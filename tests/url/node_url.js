// Reads a corpus of URL cases (JSON lines: [input] or [input, base]) and prints, as one JSON array, what
// the web's URL parser makes of each: null for a failure, else the fields the differential test compares.
"use strict";
const fs = require("fs");
const lines = fs.readFileSync(process.argv[2], "utf8").split("\n").filter((l) => l.length > 0);
const results = lines.map((line) => {
  const [input, base] = JSON.parse(line);
  try {
    const u = base === undefined ? new URL(input) : new URL(input, base);
    return {
      href: u.href, origin: u.origin, hostname: u.hostname, port: u.port,
      pathname: u.pathname, search: u.search, hash: u.hash,
    };
  } catch (e) {
    return null;
  }
});
process.stdout.write(JSON.stringify(results));
