// The catalogue models' validators, compiled at build time (scripts/model-validators.ts).
declare module 'virtual:model-validators' {
  /** An ajv validator: after a false answer, `errors` says what failed first. */
  interface ModelValidator {
    (data: unknown): boolean;
    errors?: { instancePath: string; message?: string }[] | null;
  }
  export const release: ModelValidator;
  export const edit: ModelValidator;
  export const format: ModelValidator;
}
