import { describe, expect, test } from 'vitest';
import { dataset_size_text, folder_version, matches_search, type DownloadedDataset } from '../src/datasets/KagglePicker';

const entry = (dataset: string, title: string | null): DownloadedDataset => ({
  dataset,
  title,
  folder: 'v1',
  path: '/d',
  bytes: 0,
  files: 0,
  license: null,
});

describe('the downloaded-dataset picker', () => {
  test('sizes, versions and the search', () => {
    expect([1_610_612_736, 5_000_000, 1_500, 0].map(dataset_size_text)).toEqual(['1.5 GB', '5 MB', '2 KB', '0 KB']);
    expect(['v3', 'v007', 'latest', 'v', 'v3a', 'current'].map(folder_version)).toEqual([3, 7, 0, 0, 0, 0]);
    expect(matches_search(entry('owner/mvtec-bottle', 'MVTec AD'), 'MVTec bottle')).toBe(true);
    expect(matches_search(entry('owner/other', 'A bottle'), 'MVTec bottle')).toBe(false);
    expect(matches_search(entry('owner/other', null), '  ')).toBe(true);
  });
});
