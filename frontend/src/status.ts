import { errorText, invoke } from './bridge';

/** Describes the answer of one command for the status line. */
export async function describeCommand(cmd: string, args: Record<string, unknown> = {}): Promise<string> {
  try {
    const answer = await invoke(cmd, args);
    return `${cmd}: ${JSON.stringify(answer)}`;
  } catch (e) {
    return `${cmd} failed: ${errorText(e)}`;
  }
}
