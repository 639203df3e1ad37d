// A stand-in for the native side in unit tests: answers per command (a value,
// a rejection text, or a function of the arguments) and a journal of calls.
export type Answer = { ok: unknown } | { err: unknown } | ((args: Record<string, unknown>) => unknown);

export function fakeNative(answers: Record<string, Answer>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const invoke = async <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    const a = answers[cmd];
    if (a === undefined) throw `${cmd} is not available in this build`;
    if (typeof a === 'function') return (await a(args)) as T;
    if ('err' in a) throw a.err;
    return a.ok as T;
  };
  return { invoke, calls, names: () => calls.map((c) => c.cmd) };
}
