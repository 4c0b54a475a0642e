// What the model is told about the `bash` tool. The list of refusals is written with the
// refusals' own messages, so the promise and the checks say the same.
import {
  ARITHMETIC_MESSAGE,
  DD_MESSAGE,
  FORK_BOMB_MESSAGE,
  IFS_MESSAGE,
  LATER_EXPANSION_MESSAGE,
  MID_WORD_HASH_MESSAGE,
  MKFS_MESSAGE,
  RM_MESSAGE,
  SHAPE_REFUSAL,
} from "../safety";

/** What the refusals do not read: the words of the refusal the user gave up in bypass mode. */
export const CODE_NOT_READ =
  "The refusals do not read an interpreter's own code (`python3 -c …`, `perl -e …`, `node -e …`, a script file, a Makefile): what it does is not judged in `bypass` mode, where the user gave up every question.";

export const BASH_DESCRIPTION = `Executes a shell command and returns stdout/stderr + exit code.

**Cross-platform**: the tool is named \`bash\`, but on Windows it runs PowerShell (\`-NoProfile -NonInteractive -Command\`) and on macOS/Linux it runs bash. The env-info system section tells the current platform and shell: check it first. Use the idioms of that platform — Windows: \`Get-ChildItem\` / \`$env:VAR\` / \`Remove-Item -Recurse\` / the backtick as escape; macOS/Linux: \`ls -la\` / \`$VAR\` / \`rm -rf\` / the backslash as escape. Wrong shell syntax fails hard: \`ls -la\` on PowerShell treats \`-la\` as a parameter.

**cwd** defaults to the conversation working directory (sandboxed AI scratch space).

**Large output**: stdout/stderr are persisted to a file regardless of size. When the total output exceeds the inline threshold, the result includes a \`<persisted-output>\` block with the full file path; read it with \`read_tool_result(filepath, offset?, length?)\`. The file lies in the conversation's tool-results directory, which only \`read_tool_result\` reaches (read_file won't reach it). Do NOT try to redirect with \`> output.txt\`.

IMPORTANT: avoid running \`find\`, \`grep\`, \`cat\`, \`type\`, \`head\`, \`tail\`, \`ls\`, \`dir\`, \`sed\`, \`awk\` or \`echo\`; use the dedicated tools instead:
- File search: \`find_files\` (NOT find or dir)
- Content search: \`grep_files\` (NOT grep or Select-String)
- Read files: \`read_file\` (NOT cat/type/head/tail)
- Edit files: \`edit_file\` (NOT sed/awk)
- Write files: \`write_file\` (NOT \`echo >\` / \`Out-File\`)
- List folders: \`list_files\` (NOT ls/dir)

**Python**: run scripts with \`python script.py\` or \`python -c "..."\` (the user's system Python on PATH). \`pip install <pkg>\` asks the user to approve. For a library file, call \`library_get(name, with_path=true)\` first to get its path, then process it with Python in bash.

Instructions:
- Before creating files or folders, check with list_files that the parent folder exists.
- Quote paths that contain spaces with double quotes.
- \`timeoutMs\` (optional): default 120000 (2 min), max 600000 (10 min).
- \`description\` (optional, 5-10 char): one-line summary of the command's purpose, shown in UI.
- Several commands: independent ones as several bash calls in one message; dependent ones chained with \`&&\`; \`;\` only when earlier failures do not matter. Never use newlines as separators (newlines inside quoted strings are fine).
- Git: prefer a new commit to amending; consider safer alternatives before \`git reset --hard\` / \`push --force\` / \`checkout --\`; never skip hooks (\`--no-verify\`) or bypass signing unless the user asks; when a hook fails, fix the cause.
- No needless \`sleep\`.
- This tool does not yet support background mode — watch processes (\`npm run dev\`) will block until they exit.

## When NOT to use
- Reading, editing, writing or searching files and listing folders: use the dedicated tools.
- Truly destructive commands (\`rm -rf /\` / \`mkfs\` / \`dd of=/dev/sda\`): the permission system rejects them (list below).
- Long-running watch processes: the current version blocks until exit.
- Bypassing the dedicated tools by piping (\`cat | grep\`, \`ls | head\`).

## Refused in every permission mode
These are refused before any question, even under \`bypass\`, with the message below; a pattern check's message comes inside the sentence ${SHAPE_REFUSAL("<message>")}. The checks judge what bash will do: they see through assignments, launchers (\`sudo\`, \`env\`, \`nohup\`, \`setsid\`, \`taskset\`, \`prlimit\`, \`setpriv\`, \`flock\`, \`busybox\`, \`timeout\` …), the strings of \`bash -c\`, \`eval\`, \`trap\`, \`su -c\`, \`script -c\`, the script a shell reads on its input (a heredoc, a here-string, \`echo … | bash\`, \`printf … | sh\`, \`source /dev/stdin\`), \`find … -delete\` and \`xargs rm\`, and paths spelled with \`..\`, \`//\`, \`~\`, \`~user\`, \`$HOME\`, \`$PWD\`, a variable set earlier, a glob (\`~/Docu*\`) or after a \`cd\`: do not retry the same shape with cosmetic changes. ${CODE_NOT_READ}
- ${RM_MESSAGE("/、/*、~、$HOME、~/Documents 或文档文件夹")}
- ${MKFS_MESSAGE("mkfs / mkfs.*")}
- ${DD_MESSAGE("/dev/…（/dev/null、/dev/zero、/dev/stdout 之类除外）")}
- ${FORK_BOMB_MESSAGE}
- ${IFS_MESSAGE}
- ${ARITHMETIC_MESSAGE("let, declare, typeset, local, readonly, export, printf, test, [, [[, read, readarray, mapfile, unset, wait, getopts, ((, $((, a[…]=")}
- ${LATER_EXPANSION_MESSAGE("PS0…PS4, PROMPT_COMMAND, BASH_ENV or ENV")}
- "Command contains $() command substitution", "Command contains backticks (\`) for command substitution", "Command contains process substitution <()" / ">()" — except \`$(cat <<'EOF' ... EOF)\` as an argument of a command (not as the command itself, and not as an argument of \`sh -c\`, \`eval\` and the like)
- "Command contains \${} parameter substitution"
- "Command uses Zsh-specific '…' which can bypass security checks" (\`zmodload\`, \`emulate\`, \`sysopen\`, \`zpty\`, \`ztcp\`, \`zf_rm\` …)
- "Command contains non-printable control characters that could be used to bypass security checks", "Command contains Unicode whitespace characters that could cause parsing inconsistencies"
- "Command contains IFS variable usage which could bypass security validation"
- "Command contains single-quoted backslash pattern that could bypass security checks", "Command contains ambiguous syntax with command separators that could be misinterpreted"
- ${MID_WORD_HASH_MESSAGE} (for example \`'x'#injection\`)
- "Command contains brace expansion that could alter command parsing"
- "Command contains quote characters inside a # comment which can desync quote tracking"

Line breaks between commands and redirections to files are not refused: they are asked about in every mode but \`bypass\`.

A command that really needs one of these patterns: split it into two simpler commands, or write it to a script file with \`write_file\` and execute that.`;
