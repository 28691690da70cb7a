// Sets the V8 flags listed in BENCH_V8_FLAGS (separated by commas) before the
// server's own code runs, as its authors would with v8.setFlagsFromString at
// the top of their entry script. Loaded through NODE_OPTIONS=--require, which
// accepts few V8 flags itself, so a server package can be measured under
// flags it does not set without editing it.
const v8 = require("node:v8");

for (const flag of (process.env.BENCH_V8_FLAGS ?? "").split(",").filter(Boolean)) v8.setFlagsFromString(flag);
