// The page's typed command wrappers (src/ipc.ts) held to the core's command
// table. src/commands.json is the table's own description (written by
// `corvane-cmd --describe`, and held to the table by the core's registry
// test); here every `invoke` and `invokeWithProgress` call of ipc.ts is read
// with the TypeScript compiler and compared with it: the command's name, each
// argument's name and type, and the answer's shape and top-level fields. Any
// difference fails, listed one to a line.

import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import { ErrorCode } from '../src/ipc';

interface ArgDescription {
  name: string;
  type: string;
}

interface CommandDescription {
  name: string;
  args: ArgDescription[];
  answer: { shape: string; fields?: string[] };
}

interface TableDescription {
  commands: CommandDescription[];
  errorCodes: Record<string, number>;
}

/** Commands of the table the page never calls, and why. */
const NOT_CALLED_BY_THE_PAGE: Record<string, string> = {
  platform_name: 'the page reads the platform from its user agent',
  get_disk_usage: 'the page takes the totals from the scan',
};

/**
 * Fields the page's types hold that the core does not write, and why: the
 * page reads them only when present. One the core starts to write is taken
 * off this list.
 */
const NOT_SENT_YET: Record<string, string> = {
  'scan_trash.diskBytes': 'the Trash view counts disk bytes once the core reports them; the size stands in until then',
};

/**
 * Commands the page calls that the core's table does not hold yet, and why:
 * until it does, the call fails and the page says so. One the table gains
 * is taken off this list.
 */
const NOT_IN_TABLE_YET: Record<string, string> = {};

const IPC = fileURLToPath(new URL('../src/ipc.ts', import.meta.url));
const TABLE = fileURLToPath(new URL('../src/commands.json', import.meta.url));

/** One wrapper's call as ipc.ts makes it, in the description's terms. */
interface WrapperCall {
  wrapper: string;
  command: string;
  args: ArgDescription[];
  answer: { shape: string; fields?: string[] };
}

function readWrappers(): WrapperCall[] {
  const program = ts.createProgram([IPC], {
    strict: true,
    target: ts.ScriptTarget.ES2020,
    module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.Bundler,
    noEmit: true,
    skipLibCheck: true,
  });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(IPC);
  if (!source) throw new Error(`cannot read ${IPC}`);

  const isString = (t: ts.Type) => (t.flags & ts.TypeFlags.StringLike) !== 0;
  const isBoolean = (t: ts.Type) => (t.flags & ts.TypeFlags.BooleanLike) !== 0;
  const isNumber = (t: ts.Type) => (t.flags & ts.TypeFlags.NumberLike) !== 0;
  const isNull = (t: ts.Type) => (t.flags & ts.TypeFlags.Null) !== 0;
  const parts = (t: ts.Type) => (t.isUnion() ? t.types : [t]);
  const every = (t: ts.Type, test: (part: ts.Type) => boolean) => parts(t).every(test);
  const element = (t: ts.Type) => (checker.isArrayType(t) ? checker.getTypeArguments(t as ts.TypeReference)[0] : null);

  const argType = (t: ts.Type): string => {
    if (every(t, isString)) return 'string';
    if (every(t, isBoolean)) return 'boolean';
    if (every(t, isNumber)) return 'number';
    const item = element(t);
    if (item && every(item, isString)) return 'string[]';
    return checker.typeToString(t);
  };
  const fieldsOf = (t: ts.Type) =>
    checker
      .getPropertiesOfType(t)
      .map((p) => p.name)
      .sort();
  const answerOf = (t: ts.Type): WrapperCall['answer'] => {
    if (isNull(t)) return { shape: 'null' };
    if (every(t, isString)) return { shape: 'string' };
    if (t.isUnion() && t.types.some(isNull) && t.types.every((p) => isNull(p) || isString(p)))
      return { shape: 'string | null' };
    if (t.isUnion() && t.types.some(isNull)) {
      const [record, ...more] = t.types.filter((p) => !isNull(p));
      if (record && more.length === 0 && (record.flags & ts.TypeFlags.Object) !== 0 && !element(record))
        return { shape: 'record | null', fields: fieldsOf(record) };
    }
    const item = element(t);
    if (item && every(item, isString)) return { shape: 'string[]' };
    if (item && (item.flags & ts.TypeFlags.Object) !== 0) return { shape: 'record[]', fields: fieldsOf(item) };
    if ((t.flags & ts.TypeFlags.Object) !== 0 && !item) return { shape: 'record', fields: fieldsOf(t) };
    return { shape: checker.typeToString(t) };
  };

  const calls: WrapperCall[] = [];
  const visit = (node: ts.Node, wrapper: string) => {
    if (ts.isVariableDeclaration(node) && ts.isIdentifier(node.name)) wrapper = node.name.text;
    if (
      ts.isCallExpression(node) &&
      ts.isIdentifier(node.expression) &&
      (node.expression.text === 'invoke' || node.expression.text === 'invokeWithProgress') &&
      node.arguments[0] &&
      ts.isStringLiteral(node.arguments[0])
    ) {
      const answerNode = node.typeArguments?.[0];
      const argsNode = node.arguments[1];
      const args = argsNode
        ? checker
            .getPropertiesOfType(checker.getTypeAtLocation(argsNode))
            .map((p) => ({ name: p.name, type: argType(checker.getTypeOfSymbolAtLocation(p, argsNode)) }))
        : [];
      calls.push({
        wrapper,
        command: node.arguments[0].text,
        args,
        answer: answerNode ? answerOf(checker.getTypeFromTypeNode(answerNode)) : { shape: 'no type given' },
      });
    }
    ts.forEachChild(node, (child) => visit(child, wrapper));
  };
  visit(source, '');
  return calls;
}

/** Every difference between the wrappers and the table, one sentence each. */
function differences(table: TableDescription, calls: readonly WrapperCall[]): string[] {
  const out: string[] = [];
  const byName = new Map(table.commands.map((c) => [c.name, c]));
  const sortArgs = (args: readonly ArgDescription[]) =>
    args.map((a) => `${a.name}: ${a.type}`).sort((a, b) => a.localeCompare(b));
  for (const call of calls) {
    const command = byName.get(call.command);
    const where = `${call.wrapper} (${call.command})`;
    if (!command) {
      if (!(call.command in NOT_IN_TABLE_YET)) out.push(`${where}: the table has no command ${call.command}`);
      continue;
    }
    if (call.command in NOT_IN_TABLE_YET) out.push(`${where}: is in the table now; take it off NOT_IN_TABLE_YET`);
    const want = sortArgs(command.args);
    const have = sortArgs(call.args);
    for (const a of want) if (!have.includes(a)) out.push(`${where}: does not send argument ${a}`);
    for (const a of have) if (!want.includes(a)) out.push(`${where}: sends argument ${a}, which the table has not`);
    if (call.answer.shape !== command.answer.shape) {
      out.push(`${where}: types the answer as ${call.answer.shape}, the table answers ${command.answer.shape}`);
      continue;
    }
    const fields = [...(command.answer.fields ?? [])].sort();
    const typed = call.answer.fields ?? [];
    for (const f of fields) if (!typed.includes(f)) out.push(`${where}: the answer's type lacks field ${f}`);
    for (const f of typed) {
      const known = `${call.command}.${f}` in NOT_SENT_YET;
      if (!fields.includes(f) && !known) out.push(`${where}: the answer's type has field ${f}, never sent`);
      if (fields.includes(f) && known) out.push(`${where}: field ${f} is sent now; take it off NOT_SENT_YET`);
    }
  }
  const called = new Set(calls.map((c) => c.command));
  for (const c of table.commands) {
    if (!called.has(c.name) && !(c.name in NOT_CALLED_BY_THE_PAGE))
      out.push(`${c.name}: in the table, but ipc.ts has no wrapper for it`);
  }
  for (const name of Object.keys(NOT_CALLED_BY_THE_PAGE)) {
    if (!byName.has(name)) out.push(`${name}: listed as not called by the page, but not in the table`);
    if (called.has(name)) out.push(`${name}: listed as not called by the page, but ipc.ts calls it`);
  }
  return out;
}

describe('the command contract', () => {
  const table = JSON.parse(readFileSync(TABLE, 'utf8')) as TableDescription;
  const calls = readWrappers();

  it('finds the wrappers of ipc.ts', () => {
    expect(calls.length).toBeGreaterThan(25);
    expect(calls.map((c) => c.command)).toContain('move_to_trash');
  });

  it('every wrapper calls a command of the table as the table describes it', () => {
    expect(differences(table, calls)).toEqual([]);
  });

  it('the error codes are the core’s', () => {
    expect({ ...ErrorCode }).toEqual(table.errorCodes);
  });

  it('tells a renamed argument, a missing field and an unknown command apart', () => {
    const scan = table.commands.find((c) => c.name === 'scan_all')!;
    const broken: TableDescription = {
      ...table,
      commands: table.commands.map((c) =>
        c === scan
          ? {
              ...c,
              args: [{ name: 'withLoose', type: 'boolean' }, ...c.args.filter((a) => a.name !== 'includeLoose')],
              answer: { ...c.answer, fields: [...c.answer.fields!, 'extra'] },
            }
          : c,
      ),
    };
    const found = differences(broken, [
      ...calls.filter((c) => c.command === 'scan_all').slice(0, 1),
      { wrapper: 'made', command: 'no_such', args: [], answer: { shape: 'null' } },
    ]);
    // The other commands of the table are not called in this made-up list.
    expect(found.filter((line) => !line.endsWith('ipc.ts has no wrapper for it'))).toEqual([
      'scanAll (scan_all): does not send argument withLoose: boolean',
      'scanAll (scan_all): sends argument includeLoose: boolean, which the table has not',
      "scanAll (scan_all): the answer's type lacks field extra",
      'made (no_such): the table has no command no_such',
    ]);
  });
});
