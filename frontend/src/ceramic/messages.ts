// What the page and the catalogue worker say to each other.
import type { Release } from '../catalogue';
import type { ModelKind } from './reader';

export type ToWorker =
  | { type: 'load'; id: number; endpoint: string; formats?: string[] }
  | { type: 'watch'; ids: string[] }
  | { type: 'unwatch'; ids: string[] };

export type ToPage =
  | { type: 'model-done'; id: number; model: ModelKind; documents: number }
  | { type: 'result'; id: number; releases: Release[]; complete: boolean }
  | { type: 'error'; id: number; message: string }
  | { type: 'watch-hit'; id: string; kind: ModelKind };
