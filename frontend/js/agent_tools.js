// The tools a local agent calls through the agent endpoint. The core passes
// each call to the main window as "kavro-mcp-request"; runTool() reads the
// local data through the ordinary commands and builds the tool result
// ({content: [{type: "text", text}], isError}) that desktop_mcp_complete
// hands back. Every tool only reads. Notes switched off for AI context are
// never listed or read. Texts here go to the agent, not to the user: English.
import { invoke, withIds } from './ui.js';

const kLimitDefault = 20;

function result(value) {
  return { content: [{ type: 'text', text: JSON.stringify(value) }], isError: false };
}

export function toolError(message) {
  return { content: [{ type: 'text', text: message }], isError: true };
}

class ArgumentError extends Error {}

// Checks `args` against the tool's few fields: { name: [kind, options] };
// unknown fields are refused like the published schemas say.
function readArgs(args, fields) {
  const given = args === undefined || args === null ? {} : args;
  if (typeof given !== 'object' || Array.isArray(given)) throw new ArgumentError('arguments must be an object');
  for (const key of Object.keys(given)) {
    if (!(key in fields)) throw new ArgumentError(`unknown argument: ${key}`);
  }
  const out = {};
  for (const [key, spec] of Object.entries(fields)) {
    const value = given[key];
    if (value === undefined) {
      if (spec.required) throw new ArgumentError(`${key} is required`);
      out[key] = spec.default;
      continue;
    }
    if (spec.kind === 'string') {
      if (typeof value !== 'string') throw new ArgumentError(`${key} must be a string`);
      if (spec.enum && !spec.enum.includes(value)) throw new ArgumentError(`${key} must be one of ${spec.enum.join(', ')}`);
      if (value.length < (spec.min || 0) || value.length > spec.max) {
        throw new ArgumentError(`${key} must be ${spec.min || 0} to ${spec.max} characters`);
      }
    } else if (!Number.isInteger(value) || value < spec.min || value > spec.max) {
      throw new ArgumentError(`${key} must be an integer from ${spec.min} to ${spec.max}`);
    }
    out[key] = value;
  }
  return out;
}

const keyword = { kind: 'string', max: 200, default: '' };
const limit = { kind: 'integer', min: 1, max: 100, default: kLimitDefault };
const id = { kind: 'string', min: 1, max: 200, required: true };

function matches(keywordText, ...texts) {
  const wanted = keywordText.trim().toLowerCase();
  return !wanted || texts.some((text) => String(text || '').toLowerCase().includes(wanted));
}

function meetingInfo(r) {
  return {
    id: r.id, title: r.title || '', createdAt: r.createdAt || null,
    durationMs: typeof r.durationMs === 'number' ? r.durationMs : null, status: r.status || null,
  };
}

function noteShared(n) { return n && n.aiContextEnabled !== false; }

function noteInfo(n) {
  return { id: n.id, text: n.text || '', tags: Array.isArray(n.tags) ? n.tags : [],
    createdAt: n.createdAt || null, updatedAt: n.updatedAt || null };
}

function todoInfo(t) {
  const out = { id: t.id, title: t.title, completed: t.completed === true, createdAt: t.createdAt || null };
  for (const key of ['dueDate', 'sourceTitle', 'calendarStartAt', 'calendarEndAt']) {
    if (typeof t[key] === 'string') out[key] = t[key];
  }
  return out;
}

const local = {
  async list_local_meetings(args) {
    const a = readArgs(args, { keyword, limit });
    const all = await invoke('local_transcription_list');
    return withIds(all).filter((r) => matches(a.keyword, r.title))
      .slice(0, a.limit).map(meetingInfo);
  },
  async get_local_meeting(args) {
    const a = readArgs(args, { id, content: { kind: 'string', enum: ['info', 'transcript', 'notes'], max: 20, default: 'info' } });
    const record = await invoke('local_transcription_get', { id: a.id });
    if (!record) throw new ArgumentError(`No local meeting with id ${a.id}`);
    if (a.content === 'info') return meetingInfo(record);
    if (a.content === 'transcript') {
      const segments = Array.isArray(record.segments) ? record.segments : [];
      return {
        id: record.id, title: record.title || '',
        transcript: segments.length ? segments.map((s) => ({
          startMs: s.startMs ?? null, speaker: s.speakerName || null, text: s.text || '',
        })) : (record.transcriptText || ''),
      };
    }
    return { id: record.id, title: record.title || '', notes: record.notes ?? record.summary ?? '' };
  },
  async list_local_notes(args) {
    const a = readArgs(args, { keyword, limit });
    const all = await invoke('inspiration_list');
    return withIds(all).filter(noteShared)
      .filter((n) => matches(a.keyword, n.text, ...(Array.isArray(n.tags) ? n.tags : [])))
      .slice(0, a.limit).map(noteInfo);
  },
  async get_local_note(args) {
    const a = readArgs(args, { id });
    const all = await invoke('inspiration_list');
    const note = withIds(all).find((n) => n.id === a.id);
    // A note kept out of AI context reads as absent.
    if (!noteShared(note)) throw new ArgumentError(`No shared note with id ${a.id}`);
    return { ...noteInfo(note), transcript: note.transcript || '' };
  },
  async list_local_todos(args) {
    const a = readArgs(args, {
      status: { kind: 'string', enum: ['all', 'open', 'done'], max: 4, default: 'all' }, limit,
    });
    const all = await invoke('todo_list');
    return withIds(all)
      .filter((t) => a.status === 'all' || (a.status === 'done') === (t.completed === true))
      .slice(0, a.limit).map(todoInfo);
  },
};

const kCloudTools = new Set(['list_cloud_meetings', 'get_cloud_meeting', 'list_cloud_todos',
  'list_cloud_folders', 'get_cloud_user']);

// Runs one call; never throws: a failure is a tool result with isError.
export async function runTool(name, args) {
  if (kCloudTools.has(name)) return toolError('No cloud account is signed in on this computer.');
  const tool = local[name];
  if (!tool) return toolError(`Unknown tool: ${name}`);
  try {
    return result(await tool(args));
  } catch (error) {
    return toolError(error instanceof ArgumentError ? error.message : `${name} failed: ${error}`);
  }
}
