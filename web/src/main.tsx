import { hydrate } from "preact";
import { App } from "./App";
import "./styles.css";

// The document already shows the starting state, rendered from these same
// components at build time; hydrating adopts that markup instead of redrawing it.
const root = document.getElementById("root");
if (root) hydrate(<App />, root);
