// Types of the veskler native module.

/** A byte span in the UTF-8 form of the searched text. */
export interface Span {
  /** Offset of the first byte. */
  from: number;
  /** Length in bytes. */
  len: number;
}

/** The name of a finding's type bit. */
export type SecretTypeName =
  | 'BrOAuth'
  | 'BrSession'
  | 'QVRTicket'
  | 'S3Presign'
  | 'NimbraApiKey'
  | 'NimbraCookie'
  | 'NimbraToken'
  | 'JwtToken'
  | 'Gitlab'
  | 'BrRoboPassword'
  | 'BrHomoPassword'
  | 'UrlPassword'
  | 'UnknownToVesklerBindings';

/** One secret found in the text. */
export interface Finding {
  /** One bit: 1 BrOAuth, 2 BrSession, 4 QVRTicket, 8 S3Presign, 32 NimbraApiKey, 64 NimbraCookie,
   * 128 NimbraToken, 512 JwtToken, 1024 Gitlab, 2048 BrRoboPassword, 4096 BrHomoPassword, 8192 UrlPassword. */
  type: number;
  typeName: SecretTypeName;
  /** The secret, percent-decoded. */
  secret: string;
  /** Where the raw token stands. */
  secretPos: Span;
  /** The bytes that mask() replaces with "X". */
  maskPos: Span;
}

export interface SearchResult {
  /** In searcher order, not text order. */
  secrets: Finding[];
}

export interface MaskResult extends SearchResult {
  /** The text with every byte of every mask span replaced by "X". */
  masked: string;
}

/**
 * Finds the secrets in the text.
 * @throws {Error} "Invalid arguments count, should be: (data : string)" unless called with exactly one argument.
 * @throws {TypeError} when the argument is not a string; the message names "argument 0, data".
 */
export function search(data: string): SearchResult;

/**
 * Finds the secrets in the text and masks them.
 * @throws {Error} "Invalid arguments count, should be: (data : string)" unless called with exactly one argument.
 * @throws {TypeError} when the argument is not a string; the message names "argument 0, data".
 */
export function mask(data: string): MaskResult;
