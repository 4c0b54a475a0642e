/** `define` entries of the build: the application version as `import.meta.env.KELVRO_APP_VERSION`. */
export declare const appVersionDefine: Record<string, string>;
