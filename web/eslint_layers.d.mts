import type { Linter } from "eslint";

/** The feature folders, each of which may import the ones before it. */
export declare const FEATURES: readonly string[];
/** The lint configuration of the layers for the front end at `root`. */
export declare function layerRules(root: string, features?: readonly string[]): Linter.Config;
