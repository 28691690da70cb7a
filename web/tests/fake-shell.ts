import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach } from "vitest";
import type { CorvantaShell } from "../src/shell";

type Handler = (args: Record<string, unknown> | undefined) => unknown;

export interface FakeShell {
  shell: CorvantaShell;
  /** Every invocation, in order. */
  calls: Array<{ command: string; args: Record<string, unknown> | undefined }>;
  /** How often a command was invoked. */
  count(command: string): number;
  /** Replaces (or adds) the answer to a command. */
  on(command: string, handler: Handler): void;
  /** Delivers a shell event to the page's current subscriptions of it. */
  emit(event: string, payload: unknown): void;
  /** How many subscriptions to an event are in place. */
  listeners(event: string): number;
  /**
   * Decides how the shell settles a subscription to an event: it completes
   * once `gate` returns (or its promise resolves), and fails when it throws.
   */
  gateListen(event: string, gate: () => unknown): void;
}

/**
 * Stands in for the command bridge the desktop shell injects. Each command is
 * answered by its handler: a value resolves, a thrown value or a rejected
 * promise rejects, exactly as the real bridge settles. Unknown commands reject
 * like the shell's permission check would.
 */
export function installFakeShell(handlers: Record<string, Handler> = {}, label = "main"): FakeShell {
  const table = new Map(Object.entries(handlers));
  const calls: FakeShell["calls"] = [];
  const subscriptions = new Map<string, Set<(payload: unknown) => void>>();
  const gates = new Map<string, () => unknown>();
  const shell: CorvantaShell = {
    label,
    async invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
      calls.push({ command, args });
      const handler = table.get(command);
      if (!handler) throw `Command ${command} not allowed by ACL`;
      return (await handler(args)) as T;
    },
    async listen<T>(event: string, handler: (payload: T) => void) {
      await gates.get(event)?.();
      const entry = (payload: unknown) => handler(payload as T);
      const set = subscriptions.get(event) ?? new Set();
      subscriptions.set(event, set);
      set.add(entry);
      return async () => void set.delete(entry);
    },
    Channel: class {
      constructor(readonly onmessage: (message: unknown) => void) {}
    } as CorvantaShell["Channel"],
  };
  window.__CORVANTA_SHELL__ = shell;
  return {
    shell,
    calls,
    count: (command) => calls.filter((call) => call.command === command).length,
    on: (command, handler) => void table.set(command, handler),
    emit: (event, payload) => {
      for (const handler of [...(subscriptions.get(event) ?? [])]) handler(payload);
    },
    listeners: (event) => subscriptions.get(event)?.size ?? 0,
    gateListen: (event, gate) => void gates.set(event, gate),
  };
}

export function removeFakeShell(): void {
  delete window.__CORVANTA_SHELL__;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * Lets pending answers, lazily loaded modules and the renders they cause run
 * to completion. It yields to the event loop (never to timers), so it works
 * under fake timers without moving the clock.
 */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      await new Promise<void>((resolve) => setImmediate(resolve));
    });
  }
}

/**
 * Gives every test of the file a fresh element to render into, handed over
 * through `assign`; afterwards it unmounts whatever was rendered there,
 * removes the element and takes the fake shell away again.
 */
export function useContainer(assign: (element: HTMLDivElement) => void): void {
  let element: HTMLDivElement;
  beforeEach(() => {
    element = document.createElement("div");
    document.body.append(element);
    assign(element);
  });
  afterEach(async () => {
    await act(() => render(null, element));
    element.remove();
    removeFakeShell();
  });
}
