// How the recipe dialog and the label editor's box tags are drawn, measured in Chromium against
// the real back end. ZORQ_STUDIO names the program; it is stopped by its pid.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { E2E_OUT, endStudio, loadGraph, openEditor, startStudio, studioHost, solidPngFile, openDatasetBrowser, writeDatasetFolder, workFolder } from './support.mjs';

const { program, unavailable } = studioHost('ZORQ_STUDIO');

let work;
let child;
let browser;
let page;

before(async () => {
  if (unavailable) return;
  work = await workFolder('zorq-looks-');
  child = startStudio(program, join(work, 'data'));
  ({ browser, page } = await openEditor(child));
});

after(() => endStudio(browser, child, work));

/** WCAG contrast of two computed colours "rgb(r, g, b)". */
function contrast(a, b) {
  const lum = (css) => {
    const [r, g, b2] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b2;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

/** Each field of the recipe form: its label and the gap from the label's text to what follows. */
const recipeFields = () =>
  page.$$eval('.recipe-form > .field', (fields) =>
    fields.map((f) => {
      const text = document.createRange();
      text.selectNodeContents(f.firstElementChild);
      const next = f.firstElementChild.nextElementSibling?.getBoundingClientRect();
      return { label: f.firstElementChild.textContent.trim(), gap: next ? next.top - text.getBoundingClientRect().bottom : 0 };
    }),
  );

/** Where the text of an element ends on the right. */
const textRight = (locator) =>
  locator.evaluate((el) => {
    const text = document.createRange();
    text.selectNodeContents(el);
    return text.getBoundingClientRect().right;
  });

test('the recipe dialog: a readable chosen recipe, labels on their fields, augmentation across the form', { skip: unavailable }, async () => {
  await page.getByRole('button', { name: '⚗ Train' }).click();
  const dialog = page.getByRole('dialog', { name: 'Train with a recipe' });
  try {
    // The pixel classifier's form has the augmentation editor and the tree settings.
    await dialog.getByRole('button', { name: /^Pixel classifier/ }).click({ timeout: 20000 });
    const chosen = dialog.locator('.recipe-list button.active');
    await chosen.waitFor();
    await dialog.locator('.augment-field').waitFor();
    // The text colour against the first background that is painted, from the button outwards.
    const [fg, bg] = await chosen.evaluate((el) => {
      let at = el;
      while (at && getComputedStyle(at).backgroundColor === 'rgba(0, 0, 0, 0)') at = at.parentElement;
      return [getComputedStyle(el).color, at ? getComputedStyle(at).backgroundColor : 'rgb(255, 255, 255)'];
    });
    const ratio = contrast(fg, bg);
    assert.ok(ratio >= 4.5, `the chosen recipe reads ${fg} on ${bg} (contrast ${ratio.toFixed(2)})`);

    for (const f of (await recipeFields()).filter((x) => x.label !== '')) assert.ok(f.gap <= 12, `“${f.label}” stands ${f.gap} px above its field`);
    const [form, augment] = await Promise.all([
      dialog.locator('.recipe-form').boundingBox(),
      dialog.locator('.recipe-form > .field', { has: page.locator('.augment-field') }).boundingBox(),
    ]);
    assert.ok(augment.width > form.width * 0.9, `the augmentation editor spans the form (${augment.width} of ${form.width} px)`);
    const copiesLabel = await textRight(dialog.getByText('Copies per picture', { exact: true }));
    const copies = await dialog.getByRole('spinbutton', { name: 'Copies per picture' }).boundingBox();
    assert.ok(copies.x - copiesLabel <= 16, `the number of copies stands ${copies.x - copiesLabel} px from its label`);

    await dialog.getByText('Compare several values').click();
    await dialog.locator('.compare-setup select').first().selectOption({ label: 'Trees' });
    await dialog.getByPlaceholder('e.g. 2, 5, 10, 40').fill('10, 50');
    const varied = dialog.locator('.recipe-form > .field.varied');
    await varied.waitFor();
    const tall = (await varied.boundingBox()).height;
    assert.ok(tall < 60, `the compared setting takes a short cell (${tall} px)`);
    await page.screenshot({ path: join(E2E_OUT, 'looks-recipe.png') });
  } finally {
    await dialog.getByRole('button', { name: 'Close' }).click();
  }
});

test('a box tag in the label editor has a thin outline on a small picture', { skip: unavailable }, async () => {
  const set = join(work, 'small-set');
  await writeDatasetFolder(set, ['dent'], [
    { id: 'a', file: solidPngFile(160, 160, [200, 200, 200]), width: 160, height: 160, boxes: [{ label: 'dent', x1: 40, y1: 50, x2: 120, y2: 130 }] },
  ]);
  await loadGraph(page, { version: 1, nodes: [{ id: 'collect', kind: 'out.dataset', params: { folder: set }, ui: { x: 0, y: 0 } }], edges: [] });
  const dialog = await openDatasetBrowser(page, 'collect');
  await dialog.locator('.dataset-tile[data-id="a"]').click();
  await dialog.locator('.dataset-stage img').waitFor();
  const tag = dialog.locator('.label-box text', { hasText: 'dent' });
  await tag.waitFor();
  const drawn = await tag.evaluate((t) => {
    const svg = t.ownerSVGElement;
    const scale = svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
    const style = getComputedStyle(t);
    return { px: parseFloat(style.strokeWidth) * scale, join: style.strokeLinejoin, dash: style.strokeDasharray, scale };
  });
  await page.screenshot({ path: join(E2E_OUT, 'looks-label-tag.png') });
  assert.ok(drawn.scale > 2, `the picture is shown enlarged (${drawn.scale})`);
  assert.ok(drawn.px <= 4, `the tag's outline is ${drawn.px.toFixed(1)} px on screen`);
  assert.equal(drawn.join, 'round', 'the outline has no spikes at the glyph corners');
  assert.equal(drawn.dash, 'none');
});
