// The one table of programs: what each does with its arguments and its input. Every
// judgement of a command reads it (the reader, the permission rules, the grants, the
// refusals), so a program is described once:
//
// - "inert": runs nothing else and changes nothing but what it is plainly told to create
//   (`ls`, `cat`, `grep`, `git status` …). Its `risk` names the arguments that would make
//   it run a program, delete, or write over a file (`sed 1e`, `tar --to-command`,
//   `find -delete`, `git -c` …); with one of them the part counts as running code.
// - "launcher": starts the command named in its arguments (`sudo`, `nice`, `timeout`,
//   `env` …); the part is judged as the command it starts.
// - "shell": reads an argument or its input as shell text (`bash -c`, `eval`, `source`,
//   `trap`, `su -c`, `watch` …); the reader reads that text as parts of its own, and a
//   text it cannot see keeps the part from being judged reliably.
// - "code": runs code of its own (`python3`, `perl`, `node`, `awk`, `make`, `npm` …);
//   what it does cannot be read. `projectFiles` marks a runner of the project's code and
//   names the files in the working folder that say what it runs.
//
// A program that is not in the table is judged like "code": nothing says what it does.
import type { Word } from "./words";

export type ProgramKind = "inert" | "launcher" | "shell" | "code";

export interface Launcher {
  /** Options whose value is the next word. */
  values?: readonly string[];
  /** Words after the options that belong to the launcher (`timeout 5`, `flock file`). */
  operands?: number;
  /** `NAME=value` words after the options are settings of the launcher (`env A=1 cmd`). */
  assignments?: boolean;
  /** Options after which it only looks the command up (`command -v rm`). */
  queries?: readonly string[];
  /** Runs its command once per input line, with the line's words as arguments (`xargs`). */
  perInputLine?: true;
}

export interface Program {
  kind: ProgramKind;
  /** For an inert program: why these arguments make it run or change something; undefined when they do not. */
  risk?: (args: readonly Word[]) => string | undefined;
  launcher?: Launcher;
  /** For a runner of project code: the files in the working folder that say what it runs. */
  projectFiles?: readonly string[];
  /** For a runner: subcommands that publish, send or run a named package; granted by their exact text only. */
  exactSubcommands?: readonly string[];
  /** Runs any code or command it is handed: an allow rule for it alone would allow everything. */
  runsAnything?: true;
  /** A shell proper: its operand is a script file, and without one (or with `-s`) it reads commands from its input. */
  readsScripts?: true;
  /** For code: the options that change what it runs (a script shell, inline code, a file loaded first, another folder). */
  changesRun?: RegExp;
}

// --- reading options --------------------------------------------------------------

/** The words before `--`: where options stand. */
function optionWords(args: readonly Word[]): string[] {
  const out: string[] = [];
  for (const a of args) {
    if (a.value === "--") break;
    out.push(a.value);
  }
  return out;
}

/**
 * Whether an option is given: a short letter anywhere in a cluster (`-ni` holds `i`), or a
 * long option, also abbreviated as GNU programs accept it (`--remove-f` is `--remove-files`).
 */
function hasOption(args: readonly Word[], shorts: string, longs: readonly string[] = []): string | undefined {
  for (const v of optionWords(args)) {
    if (v.startsWith("--") && v.length > 2) {
      const name = v.split("=", 1)[0]!;
      const hit = longs.find((l) => l.startsWith(name) && name.length >= 4);
      if (hit) return hit;
    } else if (v.startsWith("-") && v.length > 1) {
      const letter = [...v.slice(1)].find((c) => shorts.includes(c));
      if (letter) return `-${letter}`;
    }
  }
  return undefined;
}

/** The operands: words that are not options, before and after `--`. */
function operands(args: readonly Word[]): Word[] {
  const out: Word[] = [];
  let ended = false;
  for (const a of args) {
    if (!ended && a.value === "--") ended = true;
    else if (ended || !a.value.startsWith("-") || a.value === "-") out.push(a);
  }
  return out;
}

const named = (what: string) => (found: string | undefined) => (found ? `${what} ${found}` : undefined);

// --- the risky arguments of inert programs --------------------------------------------

/** sed: in-place editing, a script from a file, and the script commands that run or write (`e`, `w`, `s///e`, `s///w`). */
function sedRisk(args: readonly Word[]): string | undefined {
  const option = hasOption(args, "if", ["--in-place", "--file"]);
  if (option) return `sed ${option}`;
  const scripts: string[] = [];
  for (let i = 0; i < args.length; i++) {
    const v = args[i]!.value;
    if (v === "-e" || v === "--expression") scripts.push(args[++i]?.value ?? "");
    else if (v.startsWith("--expression=")) scripts.push(v.slice("--expression=".length));
    else if (/^-[a-zA-Z]*e./.test(v)) scripts.push(v.slice(v.indexOf("e") + 1));
    else if (/^-[a-zA-Z]*e$/.test(v)) scripts.push(args[++i]?.value ?? "");
  }
  if (scripts.length === 0) {
    const first = operands(args)[0];
    if (first) scripts.push(first.value);
  }
  return scripts.some(sedScriptRuns) ? "sed 的 e / w 命令" : undefined;
}

/** Whether a sed script holds a command or a flag that runs a program or writes a file. */
function sedScriptRuns(script: string): boolean {
  let i = 0;
  const s = script;
  const skipAddress = () => {
    for (;;) {
      while (i < s.length && /[\s;0-9$,~+!]/.test(s[i]!)) i++;
      if (s[i] === "/" || s[i] === "\\") {
        const delim = s[i] === "\\" ? s[++i] : "/";
        i++;
        while (i < s.length && s[i] !== delim) i += s[i] === "\\" ? 2 : 1;
        i++;
        while (s[i] === "I" || s[i] === "M") i++;
        continue;
      }
      return;
    }
  };
  /** Past a delimited piece (`/…/`), escapes included; false when it never closes. */
  const piece = (delim: string) => {
    while (i < s.length && s[i] !== delim) i += s[i] === "\\" ? 2 : 1;
    if (i >= s.length) return false;
    i++;
    return true;
  };
  while (i < s.length) {
    skipAddress();
    const c = s[i];
    if (c === undefined) return false;
    i++;
    if (c === "{" || c === "}") continue;
    if ("ewW".includes(c)) return true;
    if (c === "s" || c === "y") {
      const delim = s[i++];
      if (delim === undefined || !piece(delim) || !piece(delim)) return true;
      if (c === "y") continue;
      const flags = /^[^;\n}]*/.exec(s.slice(i))![0];
      if (/[ewW]/.test(flags)) return true;
      i += flags.length;
      continue;
    }
    if ("aic:btTrRvF".includes(c)) {
      // Text or a label to the end of the line.
      while (i < s.length && s[i] !== "\n") i++;
      continue;
    }
    if (!"pPdDnNgGhHxlq=Qz#".includes(c)) return true;
    if (c === "#") while (i < s.length && s[i] !== "\n") i++;
  }
  return false;
}

const TAR_RUNS = [
  "--to-command",
  "--checkpoint-action",
  "--use-compress-program",
  "--remove-files",
  "--info-script",
  "--new-volume-script",
  "--rsh-command",
  "--rmt-command",
  "--unlink-first",
  "--recursive-unlink",
  "--overwrite",
  "--extract",
  "--get",
  "--delete",
  "--append",
  "--update",
  "--concatenate",
  "--catenate",
];

/** tar: lists and writes archives to its output; extracting, deleting and the options that run programs are risky. */
function tarRisk(args: readonly Word[]): string | undefined {
  const first = args[0]?.value ?? "";
  // The first word may be a cluster without a dash: `tar xvf a.tar`.
  const cluster = first.startsWith("-") ? "" : first;
  if (/[xIFUrAu]/.test(cluster)) return `tar ${first}`;
  const option = hasOption(args, "xIFUrAu", TAR_RUNS);
  if (option) return `tar ${option}`;
  const file = archiveFile(args);
  if (file !== undefined && file.includes(":")) return `tar -f ${file}`;
  const creates = /c/.test(cluster) || hasOption(args, "c", ["--create"]) !== undefined;
  if (creates && file !== undefined && !["-", "/dev/null", "/dev/stdout"].includes(file)) return `tar -cf ${file}`;
  return undefined;
}

/** The value of tar's `-f` / `--file`, wherever the cluster puts it. */
function archiveFile(args: readonly Word[]): string | undefined {
  for (let i = 0; i < args.length; i++) {
    const v = args[i]!.value;
    if (v.startsWith("--file=")) return v.slice("--file=".length);
    if (v === "--file") return args[i + 1]?.value;
    const cluster = i === 0 && !v.startsWith("-") ? v : v.startsWith("-") && !v.startsWith("--") ? v.slice(1) : "";
    const at = cluster.indexOf("f");
    if (at < 0) continue;
    if (at < cluster.length - 1 && i > 0) return cluster.slice(at + 1);
    return args[i + 1]?.value;
  }
  return undefined;
}

const FIND_RISKS: ReadonlySet<string> = new Set(["-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fprintf", "-fls"]);

function findRisk(args: readonly Word[]): string | undefined {
  return args.find((a) => FIND_RISKS.has(a.value))?.value.replace(/^/, "find ");
}

function rsyncRisk(args: readonly Word[]): string | undefined {
  const option = hasOption(args, "e", ["--rsh", "--rsync-path", "--remove-source-files", "--remove-sent-files", "--delete", "--delete-before", "--delete-during", "--delete-delay", "--delete-after", "--delete-excluded", "--del", "--backup-dir"]);
  if (option) return `rsync ${option}`;
  // `host:path` runs a remote shell.
  const remote = operands(args).find((a) => /^[^/]*:/.test(a.value));
  return remote ? `rsync ${remote.value}` : undefined;
}

/** git's subcommands that only read the repository. */
const GIT_READERS: ReadonlySet<string> = new Set([
  "status", "log", "diff", "show", "rev-parse", "ls-files", "ls-tree", "cat-file", "blame", "describe", "shortlog",
  "show-ref", "grep", "rev-list", "diff-tree", "diff-files", "diff-index", "merge-base", "name-rev", "for-each-ref",
  "count-objects", "version", "whatchanged",
]);
/** git's options before the subcommand that take the next word as their value. */
export const GIT_VALUE_OPTIONS: ReadonlySet<string> = new Set(["-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--exec-path", "--super-prefix", "--attr-source"]);
const GIT_SUB_RISKS = /^(?:--output|--ext-diff|--open-files-in-pager|-O|--upload-pack|--exec|--receive-pack)/;

/** git: a reading subcommand, without settings, another exec path, an alias or an option that runs or writes. */
function gitRisk(args: readonly Word[]): string | undefined {
  let i = 0;
  while (i < args.length && args[i]!.value.startsWith("-") && args[i]!.value !== "--") {
    const v = args[i]!.value;
    if (/^(?:-c|--config-env|--exec-path)/.test(v)) return `git ${v}`;
    i += GIT_VALUE_OPTIONS.has(v) ? 2 : 1;
  }
  const sub = args[i]?.value;
  if (sub === undefined || !GIT_READERS.has(sub)) return `git ${sub ?? ""}`.trim();
  const risky = args.slice(i + 1).find((a) => GIT_SUB_RISKS.test(a.value));
  return risky ? `git ${sub} ${risky.value}` : undefined;
}

/** Pagers and man: a `+command` at start, a key file that binds commands, a log file written, another pager or browser. */
function pagerRisk(args: readonly Word[]): string | undefined {
  const plus = args.find((a) => a.value.startsWith("+"));
  if (plus) return plus.value;
  return hasOption(args, "kKoOPH", ["--lesskey-file", "--lesskey-src", "--log-file", "--LOG-FILE", "--pager", "--html", "--browser"]);
}

/** A program that writes a file named by an option or by its second operand. */
const writesTo =
  (name: string, shorts: string, longs: readonly string[], maxOperands = Infinity) =>
  (args: readonly Word[]): string | undefined => {
    const option = hasOption(args, shorts, longs);
    if (option) return `${name} ${option}`;
    return operands(args).length > maxOperands ? `${name} 写入第 ${maxOperands + 1} 个参数` : undefined;
  };

// --- the table --------------------------------------------------------------------

const inert = (risk?: Program["risk"]): Program => (risk ? { kind: "inert", risk } : { kind: "inert" });
const launcher = (l: Launcher = {}): Program => ({ kind: "launcher", launcher: l, runsAnything: true });
const shell: Program = { kind: "shell", runsAnything: true, readsScripts: true };
const carrier: Program = { kind: "shell", runsAnything: true };
const code = (extra: Omit<Program, "kind"> = {}): Program => ({ kind: "code", ...extra });
const interpreter: Program = { kind: "code", runsAnything: true };

const MAKEFILES = ["Makefile", "makefile", "GNUmakefile"];
const NPM_RUN = /^(?:--(?:script-shell|shell|node-options|userconfig|globalconfig|prefix|dir|cwd|call|eval|require|config)|-[cC])(?:=|$)/;
const NODE_RUN = /^(?:-[epri]|--(?:eval|print|require|import|loader|experimental-loader|inspect-brk))(?:=|$)/;
const MAKE_RUN = /^(?:-[fCE]|--(?:file|makefile|directory|eval))(?:=|$)|^-[a-zA-Z]*[fCE]|^[A-Za-z_][A-Za-z0-9_]*=/;
const SCRIPT_RUN = /^(?:-[cmeE]|--rcfile|--init-file)$/;
const PACKAGE_JSON = ["package.json"];
const PYPROJECT = ["pyproject.toml"];

const PROGRAMS: Readonly<Record<string, Program>> = {
  // Runs nothing else.
  ls: inert(), cat: inert(), head: inert(), tail: inert(), wc: inert(), grep: inert(), egrep: inert(), fgrep: inert(),
  echo: inert(), printf: inert(), pwd: inert(), true: inert(), false: inert(), ":": inert(), test: inert(), "[": inert(),
  cut: inert(), tr: inert(), diff: inert(), cmp: inert(), comm: inert(), file: inert(), stat: inert(), du: inert(), df: inert(),
  which: inert(), basename: inert(), dirname: inert(), realpath: inert(), readlink: inert(), id: inert(), whoami: inert(),
  uname: inert(), nproc: inert(), printenv: inert(), jq: inert(), column: inert(), nl: inert(), tac: inert(), rev: inert(),
  fold: inert(), fmt: inert(), paste: inert(), join: inert(), expand: inert(), unexpand: inert(), od: inert(), hexdump: inert(),
  md5sum: inert(), sha1sum: inert(), sha256sum: inert(), sha512sum: inert(), b2sum: inert(), cksum: inert(), base64: inert(),
  seq: inert(), sleep: inert(), type: inert(), ps: inert(), free: inert(), uptime: inert(), touch: inert(), mkdir: inert(),
  cd: inert(), pushd: inert(), popd: inert(), shift: inert(), set: inert(), read: inert(),
  date: inert(writesTo("date", "s", ["--set"])),
  hostname: inert(writesTo("hostname", "bF", ["--boot", "--file"], 0)),
  sort: inert(writesTo("sort", "o", ["--output", "--compress-program"])),
  uniq: inert(writesTo("uniq", "", [], 1)),
  xxd: inert(writesTo("xxd", "", [], 1)),
  tree: inert(writesTo("tree", "o", [])),
  rg: inert((args) => named("rg")(hasOption(args, "", ["--pre", "--search-zip"]))),
  sed: inert(sedRisk),
  tar: inert(tarRisk),
  find: inert(findRisk),
  rsync: inert(rsyncRisk),
  git: { kind: "inert", risk: gitRisk, exactSubcommands: ["push", "send-email", "clean", "rm", "mv", "reset", "request-pull", "svn", "checkout", "restore"] },
  less: inert(pagerRisk), more: inert(pagerRisk), man: inert(pagerRisk),

  // Starts the command in its arguments.
  command: launcher({ queries: ["-v", "-V"] }),
  builtin: launcher(),
  noglob: launcher(),
  nocorrect: launcher(),
  exec: launcher({ values: ["-a"] }),
  nohup: launcher(),
  // `-o` writes a file: `time -o f cmd` is not seen through, so it is judged as running code.
  time: launcher({ values: ["-f", "--format"] }),
  nice: launcher({ values: ["-n", "--adjustment"] }),
  timeout: launcher({ values: ["-s", "-k", "--signal", "--kill-after"], operands: 1 }),
  env: launcher({ values: ["-u", "-C", "--unset", "--chdir"], assignments: true }),
  stdbuf: launcher({ values: ["-i", "-o", "-e", "--input", "--output", "--error"] }),
  sudo: launcher({
    values: ["-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U", "-T", "--user", "--group", "--chdir", "--host", "--prompt", "--role", "--type", "--other-user"],
    assignments: true,
  }),
  doas: launcher({ values: ["-u", "-C"] }),
  pkexec: launcher({ values: ["--user"] }),
  setsid: launcher(),
  taskset: launcher({ operands: 1 }),
  ionice: launcher({ values: ["-c", "-n", "-p", "-P", "-u", "--class", "--classdata", "--pid", "--pgid", "--uid"] }),
  chrt: launcher({ values: ["-T", "-P", "-D", "--sched-runtime", "--sched-period", "--sched-deadline"], operands: 1 }),
  prlimit: launcher({ values: ["-p", "--pid"] }),
  setpriv: launcher({
    values: ["--reuid", "--regid", "--ruid", "--rgid", "--euid", "--egid", "--groups", "--inh-caps", "--ambient-caps", "--bounding-set", "--securebits", "--pdeathsig", "--selinux-label", "--apparmor-profile", "--landlock-access", "--landlock-rule", "--seccomp-filter"],
  }),
  unshare: launcher({ values: ["-S", "-G", "-R", "-w", "--setuid", "--setgid", "--root", "--wd", "--map-user", "--map-group", "--propagation"] }),
  nsenter: launcher({ values: ["-t", "-S", "-G", "-r", "-w", "--target", "--setuid", "--setgid", "--root", "--wd"] }),
  chroot: launcher({ values: ["--userspec", "--groups"], operands: 1 }),
  flock: launcher({ values: ["-w", "-E", "--timeout", "--conflict-exit-code"], operands: 1 }),
  busybox: launcher(),
  catchsegv: launcher(),
  faketime: launcher({ operands: 1 }),
  numactl: launcher({ values: ["-C", "-N", "-m", "-i", "-p", "--physcpubind", "--cpunodebind", "--membind", "--interleave", "--preferred"] }),
  xargs: launcher({
    values: ["-a", "-d", "-E", "-I", "-L", "-n", "-P", "-s", "--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--max-lines", "--replace", "--eof"],
    perInputLine: true,
  }),
  parallel: launcher({ values: ["-j", "-S", "-a", "--jobs", "--sshlogin", "--arg-file", "--delay", "--timeout", "--joblog", "--results"], perInputLine: true }),

  // Reads an argument or its input as shell.
  sh: shell, bash: shell, zsh: shell, dash: shell, ksh: shell, ash: shell, mksh: shell, fish: shell, rbash: shell,
  "busybox-sh": shell, csh: shell, tcsh: shell,
  ssh: carrier, eval: carrier, source: carrier, ".": carrier, trap: carrier, script: carrier, su: carrier, runuser: carrier, watch: carrier,

  // Runs code of its own.
  python: code({ runsAnything: true, changesRun: SCRIPT_RUN }), python3: code({ runsAnything: true, changesRun: SCRIPT_RUN }),
  python2: interpreter, perl: code({ runsAnything: true, changesRun: SCRIPT_RUN }), ruby: code({ runsAnything: true, changesRun: SCRIPT_RUN }),
  node: code({ runsAnything: true, changesRun: NODE_RUN }), tsx: code({ changesRun: NODE_RUN }), "ts-node": code({ changesRun: NODE_RUN }),
  deno: code({ runsAnything: true, projectFiles: ["deno.json", "deno.jsonc"], changesRun: NODE_RUN }),
  bun: code({ runsAnything: true, projectFiles: PACKAGE_JSON, changesRun: new RegExp(`${NPM_RUN.source}|${NODE_RUN.source}`) }),
  php: interpreter, lua: interpreter, tclsh: interpreter, Rscript: interpreter, julia: interpreter, pwsh: interpreter, powershell: interpreter,
  awk: interpreter, gawk: interpreter, mawk: interpreter, nawk: interpreter,
  npx: code({ runsAnything: true, changesRun: NPM_RUN }), uvx: interpreter, bunx: interpreter, pipx: interpreter,
  vim: interpreter, vi: interpreter, nvim: interpreter, ex: interpreter, emacs: interpreter, ed: interpreter, gdb: interpreter,
  make: code({ projectFiles: MAKEFILES, changesRun: MAKE_RUN }),
  gmake: code({ projectFiles: MAKEFILES, changesRun: MAKE_RUN }),
  just: code({ projectFiles: ["justfile", "Justfile"] }),
  npm: code({ projectFiles: PACKAGE_JSON, changesRun: NPM_RUN, exactSubcommands: ["publish", "unpublish", "deprecate", "owner", "access", "exec", "x"] }),
  pnpm: code({ projectFiles: PACKAGE_JSON, changesRun: NPM_RUN, exactSubcommands: ["publish", "exec", "dlx"] }),
  yarn: code({ projectFiles: PACKAGE_JSON, changesRun: NPM_RUN, exactSubcommands: ["publish", "npm", "dlx", "exec"] }),
  cargo: code({ projectFiles: ["Cargo.toml"], changesRun: /^(?:-Z|--(?:config|manifest-path))(?:=|$)/, exactSubcommands: ["publish", "yank", "owner"] }),
  go: code({ projectFiles: ["go.mod"] }),
  pytest: code({ projectFiles: [...PYPROJECT, "pytest.ini", "setup.cfg", "tox.ini", "conftest.py"], changesRun: SCRIPT_RUN }),
  tox: code({ projectFiles: ["tox.ini", ...PYPROJECT] }),
  poetry: code({ projectFiles: PYPROJECT }),
  hatch: code({ projectFiles: PYPROJECT }),
  uv: code({ projectFiles: PYPROJECT }),
  rake: code({ projectFiles: ["Rakefile"] }),
  composer: code({ projectFiles: ["composer.json"] }),
  gradle: code({ projectFiles: ["build.gradle", "build.gradle.kts"] }),
  mvn: code({ projectFiles: ["pom.xml"] }),
  ctest: code({ projectFiles: ["CMakeLists.txt"] }),
};

const UNKNOWN: Program = { kind: "code" };

/** What the table says of a program, by its base name; an unknown program runs code nobody can read. */
export function programOf(name: string): Program {
  return Object.hasOwn(PROGRAMS, name) ? PROGRAMS[name]! : UNKNOWN;
}

/** The launcher description of a program that starts another, or undefined. */
export function launcherOf(name: string): Launcher | undefined {
  return programOf(name).launcher;
}

/** Why an inert program's arguments make it run or change something; undefined when they do not or the program is not inert. */
export function riskOf(name: string, args: readonly Word[]): string | undefined {
  const program = programOf(name);
  return program.kind === "inert" ? program.risk?.(args) : undefined;
}

/** Whether the program with these arguments runs nothing else (an inert program without a risky argument). */
export function runsNothingElse(name: string, args: readonly Word[]): boolean {
  return programOf(name).kind === "inert" && riskOf(name, args) === undefined;
}

/** A shell proper (`bash`, `sh` …), which reads a script file or its input. */
export const isShell = (name: string) => programOf(name).readsScripts === true;
