// What the page offers to browser tests when it runs under kelvro-headless.
interface Window {
  __kelvroInvoke?: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
}
