import { describe, expect, it } from 'vitest';
import { ApiClient } from '../src/client/client';
import type { CatalogView } from '../src/models/records';
import { ModelCatalogStore } from '../src/models/store';
import { deferred, fakeBridge, reject } from './fakes';

const catalog = (installed: string | null): CatalogView => ({
  online: true,
  models: [{ id: 'det', title: 'Det', block: 'ai.detect', description: '', license: 'mit', installed, update: false, size: 10, bytes: 0 }],
  imported: [],
});

describe('model catalog store', () => {
  it('joins a refresh to the read in flight, and keeps the last catalog when a read fails', async () => {
    const replies = [deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    const { bridge, calls } = fakeBridge({ model_catalog: () => replies[n++].promise });
    const store = new ModelCatalogStore(new ApiClient(bridge));
    const first = store.refresh();
    const joined = store.refresh();
    replies[0].resolve(catalog(null));
    await Promise.all([first, joined]);
    expect(calls.filter(([c]) => c === 'model_catalog')).toHaveLength(1);
    expect(store.snapshot.catalog).toEqual(catalog(null));

    const second = store.refresh();
    replies[1].reject('the data folder is gone');
    await second;
    expect(store.snapshot.catalog).toEqual(catalog(null));
    expect(store.snapshot.error).toBe('the data folder is gone');
  });

  it('reads again after a change that happened while an older read was in flight', async () => {
    const first = deferred<unknown>();
    let n = 0;
    const { bridge } = fakeBridge({ model_catalog: () => (n++ === 0 ? first.promise : catalog('1')) });
    const store = new ModelCatalogStore(new ApiClient(bridge));
    const old = store.refresh();
    const afterInstall = store.refresh(true);
    first.resolve(catalog(null));
    await Promise.all([old, afterInstall]);
    expect(n).toBe(2);
    expect(store.snapshot.catalog?.models[0].installed).toBe('1');
    expect(store.snapshot.changes).toBe(1);
  });

  it('starts the first read for its first view only', () => {
    const { bridge, calls } = fakeBridge({ model_catalog: () => new Promise(() => {}) });
    const store = new ModelCatalogStore(new ApiClient(bridge));
    store.subscribe(() => {});
    store.subscribe(() => {});
    expect(calls).toHaveLength(1);
  });

  it('asks nothing outside the desktop app', async () => {
    const store = new ModelCatalogStore(new ApiClient(null));
    await store.refresh();
    expect(store.snapshot.catalog).toBeUndefined();
    expect(store.snapshot.error).toBeUndefined();
  });

  it('keeps only its own model progress while installing, then forgets it and reads the catalog', async () => {
    const reply = deferred<unknown>();
    const fake = fakeBridge({ install_model: () => reply.promise, model_catalog: () => catalog('1') });
    const store = new ModelCatalogStore(new ApiClient(fake.bridge));
    const seen: unknown[] = [];
    store.watch(() => seen.push(store.snapshot.installing.det));
    const install = store.install('det');
    expect(store.snapshot.installing).toEqual({ det: null });
    expect(store.snapshot.failed).toEqual({ det: '' });
    await vi.waitFor(() => expect(fake.listening('zorq://model-install')).toBe(1));
    fake.emit('zorq://model-install', { id: 'other', stage: 'download', done: 5, total: 9 });
    fake.emit('zorq://model-install', { id: 'det', stage: 'verify', done: 3, total: 9 });
    expect(store.snapshot.installing.det).toEqual({ id: 'det', stage: 'verify', done: 3, total: 9 });
    reply.resolve('models/det');
    expect(await install).toBe('models/det');
    expect(store.snapshot.installing).toEqual({});
    expect(fake.listening('zorq://model-install')).toBe(0);
    await vi.waitFor(() => expect(store.snapshot.catalog?.models[0].installed).toBe('1'));
    expect(seen).not.toContainEqual(expect.objectContaining({ id: 'other' }));
  });

  it('keeps the failure text of an install until the next attempt', async () => {
    let attempt = 0;
    const { bridge } = fakeBridge({
      install_model: () => (attempt++ === 0 ? Promise.reject('stopped while downloading') : new Promise(() => {})),
      model_catalog: () => catalog(null),
    });
    const store = new ModelCatalogStore(new ApiClient(bridge));
    expect(await store.install('det')).toBeUndefined();
    expect(store.snapshot.failed.det).toBe('stopped while downloading');
    void store.install('det');
    expect(store.snapshot.failed.det).toBe('');
  });

  it('reports a failed read as text', async () => {
    const store = new ModelCatalogStore(new ApiClient(fakeBridge({ model_catalog: reject(new Error('no route')) }).bridge));
    await store.refresh();
    expect(store.snapshot.error).toBe('no route');
  });
});
