// The pin-reward work's state changes as lines of the program's log. A line
// equal to the one before it is dropped, so a loop that keeps finding the
// same state writes it once.
import { LogLevel } from '../bridge';

export type LogWrite = (level: LogLevel, message: string) => void;

export interface PinCandidateLog {
  state(state: string): void;
  error(message: string): void;
}

export function createPinCandidateLog(write: LogWrite): PinCandidateLog {
  let last: string | null = null;
  const line = (level: LogLevel, message: string) => {
    if (message === last) return;
    last = message;
    try {
      write(level, message);
    } catch {
      // Best effort: a log that cannot be written never stops the work.
    }
  };
  return {
    state: (state) => line(LogLevel.Info, `pin-candidate: ${state}`),
    error: (message) => line(LogLevel.Warn, `pin-candidate: error: ${message}`),
  };
}
