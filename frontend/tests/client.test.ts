import { describe, expect, it, vi } from 'vitest';
import { HttpBridge, LOST_CONNECTION, NOT_ANSWERING, launchToken } from '../src/client/bridge';
import { BuiltinCatalog } from '../src/client/catalog';
import { ApiClient, PREVIEW_VALIDATION_MESSAGE } from '../src/client/client';
import { fakeBridge, reject } from './fakes';

describe('command client error rules', () => {
  it('passes a run rejection on unchanged, a UiError object included', async () => {
    const { bridge } = fakeBridge({ run_graph: reject({ message: 'no model', node: 'det' }) });
    await expect(new ApiClient(bridge).run_graph('{}', null)).rejects.toEqual({ message: 'no model', node: 'det' });
  });

  it('turns rejections of the error_text commands into errors with their message', async () => {
    const { bridge } = fakeBridge({ dataset_open: reject('cannot open /x: No such file'), recipes_list: reject(new Error('boom')) });
    const client = new ApiClient(bridge);
    await expect(client.dataset_open('/x', null)).rejects.toThrow(new Error('cannot open /x: No such file'));
    await expect(client.recipes_list(null)).rejects.toThrow('boom');
  });

  it.each([
    ['an object with a message', { message: 'bad key', node: 'a' }, 'bad key'],
    ['a text', 'invalid args `key` for command `set_node_param`: missing', 'invalid args `key` for command `set_node_param`: missing'],
  ])('throws set_node_param and grab_frame failures as errors from %s', async (_n, rejection, message) => {
    const { bridge } = fakeBridge({ set_node_param: reject(rejection), grab_frame: reject(rejection) });
    const client = new ApiClient(bridge);
    await expect(client.set_node_param('a', 'k', 1)).rejects.toThrow(message);
    await expect(client.grab_frame({ json: '{}', node: 'a' })).rejects.toThrow(message);
  });

  it('fills grab_frame defaults', async () => {
    const { bridge, calls } = fakeBridge({ grab_frame: () => ({}) });
    await new ApiClient(bridge).grab_frame({ json: '{}', node: 'a' });
    expect(calls[0]).toEqual(['grab_frame', { json: '{}', node: 'a', atSeconds: 0 }]);
  });

  it('answers validation without ever rejecting', async () => {
    const ok = new ApiClient(fakeBridge({ validate_graph: () => ['cam', 'det'] }).bridge);
    expect(await ok.validate_graph('{}')).toEqual({ ok: true, order: ['cam', 'det'] });
    const named = new ApiClient(fakeBridge({ validate_graph: reject({ message: 'loop', node: 'det' }) }).bridge);
    expect(await named.validate_graph('{}')).toEqual({ ok: false, message: 'loop', node: 'det' });
    const unnamed = new ApiClient(fakeBridge({ validate_graph: reject({ message: 'empty', node: null }) }).bridge);
    expect(await unnamed.validate_graph('{}')).toEqual({ ok: false, message: 'empty' });
    const text = new ApiClient(fakeBridge({ validate_graph: reject('invalid args `json` for command `validate_graph`: x') }).bridge);
    expect(await text.validate_graph('{}')).toEqual({ ok: false, message: 'invalid args `json` for command `validate_graph`: x' });
  });

  it('answers an empty map when the model check fails', async () => {
    const client = new ApiClient(fakeBridge({ model_problems: reject({ message: 'x', node: null }) }).bridge);
    expect(await client.model_problems('{}', null)).toEqual({});
  });

  it.each([
    ['a reply', () => '/data/projects', '/data/projects'],
    ['an empty reply and an absolute value', () => '', '/home/me/x'],
    ['a failure and an absolute value', reject('no'), '/home/me/x'],
  ])('takes the start folder from %s', async (_n, answer, expected) => {
    const client = new ApiClient(fakeBridge({ dialog_start: answer }).bridge);
    expect(await client.dialog_start(' /home/me/x ')).toBe(expected);
  });

  it('gives no start folder for a relative value when the call fails', async () => {
    const client = new ApiClient(fakeBridge({ dialog_start: reject('no') }).bridge);
    expect(await client.dialog_start('models/x')).toBeUndefined();
  });
});

describe('long jobs', () => {
  it('subscribes before invoking, passes payloads on and always unsubscribes', async () => {
    const fake = fakeBridge({});
    const seen: unknown[] = [];
    let release!: (v: unknown) => void;
    fake.bridge.invoke = async (command) => {
      expect(command).toBe('train_detector');
      expect(fake.listening('zorq://train-detector')).toBe(1);
      fake.emit('zorq://train-detector', { epoch: 1 });
      return new Promise((ok) => (release = ok));
    };
    const job = new ApiClient(fake.bridge).train_detector({ datasetDir: 'd', out: 'o', projectPath: null, epochs: 3 }, (p) => seen.push(p));
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    release({ done: true });
    expect(await job).toEqual({ done: true });
    expect(seen).toEqual([{ epoch: 1 }]);
    expect(fake.listening('zorq://train-detector')).toBe(0);

    const failing = fakeBridge({ run_recipe: reject('recipe failed') });
    await expect(new ApiClient(failing.bridge).run_recipe({ id: 'r', params: {}, out: 'o', projectPath: null }, () => {})).rejects.toThrow(
      'recipe failed',
    );
    expect(failing.listening('zorq://recipe')).toBe(0);
  });

  it('passes a model install only the payloads of its own model', async () => {
    const fake = fakeBridge({});
    const seen: unknown[] = [];
    fake.bridge.invoke = async () => {
      fake.emit('zorq://model-install', { id: 'B', done: 1 });
      fake.emit('zorq://model-install', { id: 'A', done: 2 });
      return 'installed';
    };
    await new ApiClient(fake.bridge).install_model('A', (p) => seen.push(p));
    expect(seen).toEqual([{ id: 'A', done: 2 }]);
  });
});

describe('preview mode (no shell)', () => {
  const client = new ApiClient(null);

  it('answers from the built-in copies and invokes nothing', async () => {
    expect(await client.node_registry()).toBe(BuiltinCatalog);
    expect(await client.chains_list()).toEqual([]);
    expect(await client.models_list('detector', null)).toEqual([]);
    expect(await client.model_problems('{}', null)).toEqual({});
    expect(await client.validate_graph('{}')).toEqual({ ok: false, message: PREVIEW_VALIDATION_MESSAGE });
    expect(await client.gpu_pack_status()).toBeNull();
    expect(await client.dialog_start('C:\\data')).toBe('C:\\data');
    const stop = await client.run_events(() => {});
    expect(stop).toBeTypeOf('function');
  });

  it('refuses commands that need the back end', async () => {
    await expect(client.run_graph('{}', null)).rejects.toMatch('needs the desktop app');
  });
});

// --- The HTTP transport --------------------------------------------------------------

class FakeStream {
  readyState = 0;
  private handlers = new Map<string, ((ev: { data?: string }) => void)[]>();
  constructor(readonly url: string) {}
  addEventListener(type: string, h: (ev: { data?: string }) => void) {
    this.handlers.set(type, [...(this.handlers.get(type) ?? []), h]);
  }
  close() {
    this.readyState = 2;
  }
  fire(type: string, data?: unknown) {
    if (type === 'open') this.readyState = 1;
    for (const h of this.handlers.get(type) ?? []) h({ data: data === undefined ? undefined : JSON.stringify(data) });
  }
}

function transport(status = 202) {
  const streams: FakeStream[] = [];
  const posts: { url: string; init: RequestInit }[] = [];
  const bridge = new HttpBridge({
    token: 'secret',
    clientId: 'page1',
    openStream: (url) => {
      const s = new FakeStream(url);
      streams.push(s);
      queueMicrotask(() => s.fire('open'));
      return s;
    },
    fetch: async (url, init) => {
      posts.push({ url: String(url), init: init! });
      return new Response(status === 202 ? '{"accepted":true}' : 'no secret', { status });
    },
  });
  const body = (i: number) => JSON.parse(String(posts[i].init.body));
  return { bridge, streams, posts, body };
}

describe('HttpBridge', () => {
  it('posts each command with the secret and matches replies by call id, in any order', async () => {
    const t = transport();
    const a = t.bridge.invoke('stop_graph');
    const b = t.bridge.invoke('read_graph_file', { path: '/p.zorq' });
    await vi.waitFor(() => expect(t.posts.length).toBe(2));
    expect(t.streams[0].url).toBe('/events?client=page1');
    expect(t.posts[1].url).toBe('/ipc/read_graph_file');
    expect((t.posts[1].init.headers as Record<string, string>)['X-Zorq-Token']).toBe('secret');
    expect(t.body(0)).toEqual({ id: t.body(0).id, client: 'page1', args: {} });
    expect(t.body(1).args).toEqual({ path: '/p.zorq' });
    t.streams[0].fire('reply', { id: t.body(1).id, ok: true, result: 'text' });
    t.streams[0].fire('reply', { id: t.body(0).id, ok: false, error: { message: 'm', node: null } });
    await expect(b).resolves.toBe('text');
    await expect(a).rejects.toEqual({ message: 'm', node: null });
    expect(t.streams.length).toBe(1);
  });

  it('takes a refusal that arrives on the stream before the POST returns without an unhandled rejection', async () => {
    const unhandled: unknown[] = [];
    const note = (reason: unknown) => unhandled.push(reason);
    // Node's own process object: the runner reports rejections nobody handled through it.
    const proc = (globalThis as unknown as { process: { on(e: string, f: (r: unknown) => void): void; off(e: string, f: (r: unknown) => void): void } })
      .process;
    const nextTurn = () => new Promise((ok) => setTimeout(ok, 0));
    proc.on('unhandledRejection', note);
    try {
      let stream: FakeStream | undefined;
      let release: () => void = () => {};
      const bridge = new HttpBridge({
        token: 'secret',
        openStream: (url) => {
          stream = new FakeStream(url);
          queueMicrotask(() => stream!.fire('open'));
          return stream;
        },
        fetch: async (_url, init) => {
          const { id } = JSON.parse(String(init!.body));
          stream!.fire('reply', { id, ok: false, error: 'Command model_problems not found' });
          await new Promise<void>((ok) => (release = ok));
          return new Response('{"accepted":true}', { status: 202 });
        },
      });
      const call = bridge.invoke('model_problems');
      await vi.waitFor(() => expect(stream).toBeDefined());
      await nextTurn();
      release();
      await expect(call).rejects.toBe('Command model_problems not found');
      await nextTurn();
      expect(unhandled).toEqual([]);
    } finally {
      proc.off('unhandledRejection', note);
    }
  });

  it('rejects a call the server refuses', async () => {
    const t = transport(401);
    await expect(t.bridge.invoke('stop_graph')).rejects.toMatch('HTTP 401');
  });

  it('rejects pending calls when the stream drops, since their replies are lost', async () => {
    const t = transport();
    const call = t.bridge.invoke('run_graph', { json: '{}' });
    await vi.waitFor(() => expect(t.posts.length).toBe(1));
    t.streams[0].readyState = 0;
    t.streams[0].fire('error');
    await expect(call).rejects.toBe(LOST_CONNECTION);
  });

  it('hands each event to the listeners of its name until they unsubscribe', async () => {
    const t = transport();
    const runs: unknown[] = [];
    const stop = await t.bridge.listen('zorq://run', (p) => runs.push(p));
    t.streams[0].fire('zorq', { event: 'zorq://train', payload: 1 });
    t.streams[0].fire('zorq', { event: 'zorq://run', payload: { type: 'log' } });
    stop();
    t.streams[0].fire('zorq', { event: 'zorq://run', payload: { type: 'stats' } });
    expect(runs).toEqual([{ type: 'log' }]);
  });
});

describe('launch secret', () => {
  it.each([
    ['zorq_token=abc', 'abc'],
    ['other=1; zorq_token=a%20b; x=2', 'a b'],
    ['zorq_tokenx=1', null],
    ['zorq_token=', null],
    ['', null],
  ])('reads %j as %j', (cookie, token) => {
    expect(launchToken(cookie)).toBe(token);
  });
});

describe('HttpBridge telling whether the studio answers', () => {
  // A studio that has ended: its address refuses every request, as fetch reports it.
  function gone(reachable: boolean) {
    const streams: FakeStream[] = [];
    const told: boolean[] = [];
    const bridge = new HttpBridge({
      token: 'secret',
      openStream: (url) => {
        const s = new FakeStream(url);
        streams.push(s);
        queueMicrotask(() => s.fire('open'));
        return s;
      },
      fetch: async () => {
        if (!reachable) throw new TypeError('Failed to fetch');
        return new Response('{"accepted":true}', { status: 202 });
      },
    });
    bridge.onLink((answering) => told.push(answering));
    return { bridge, streams, told };
  }

  it.each([
    ['the stream breaks and the address no longer answers', false, 0, [true, false]],
    ['the stream breaks while the address still answers', true, 0, [true]],
    ['the studio refuses the stream for good', true, 2, [true, false]],
  ])('when %s', async (_name, reachable, state, told) => {
    const t = gone(reachable);
    await t.bridge.listen('zorq://run', () => {});
    t.streams[0].readyState = state;
    t.streams[0].fire('error');
    await vi.waitFor(() => expect(t.told).toEqual(told));
    await new Promise((ok) => setTimeout(ok, 0));
    expect(t.told).toEqual(told);
  });

  it('says the studio is not answering, not what fetch said, when a command reaches nothing', async () => {
    const t = gone(false);
    await expect(t.bridge.invoke('run_graph', { json: '{}' })).rejects.toBe(NOT_ANSWERING);
    expect(t.told).toEqual([true, false]);
  });
});
