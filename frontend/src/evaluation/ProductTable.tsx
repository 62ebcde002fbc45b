import { pair_tone, type ProductCounts } from './products';

export interface ProductTableProps {
  counts: ProductCounts[];
  picked: string;
  pick: (name: string) => void;
  /** Shown when a row carries the product the model recognised. */
  recognised: boolean;
  /** Each product's border, when borders per product apply. */
  borders: { own: Record<string, number>; base: number } | null;
}

function Pair({ x, y }: { x: number; y: number }) {
  if (y === 0) return <td>–</td>;
  const tone = pair_tone(x, y);
  return <td className={tone ? `status-${tone}` : undefined}>{`${x} / ${y}`}</td>;
}

/** The "By product" table: counts per product at the border setting; a row click picks its product. */
export function ProductTable(p: ProductTableProps) {
  return (
    <>
      <h3>By product</h3>
      <table className="eval-table eval-products">
        <thead>
          <tr>
            <th>Product</th>
            <th>Parts</th>
            <th>Good passed</th>
            <th>Defects caught</th>
            {p.recognised && <th>Recognised</th>}
            {p.borders && <th>Border</th>}
          </tr>
        </thead>
        <tbody>
          {p.counts.map((c) => {
            const own = p.borders?.own[c.name];
            return (
              <tr
                key={c.name}
                className={c.name === p.picked ? 'selected' : undefined}
                title={c.name === p.picked ? 'Show every product again' : `Show only ${c.name}`}
                onClick={() => p.pick(c.name === p.picked ? '' : c.name)}
              >
                <td>{c.name}</td>
                <td>{c.parts}</td>
                <Pair x={c.passed} y={c.good} />
                <Pair x={c.caught} y={c.bad} />
                {p.recognised && (
                  <td title={`${c.unknown} came out as an unknown product`}>
                    <span className={pair_tone(c.recognised, c.parts) ? `status-${pair_tone(c.recognised, c.parts)}` : undefined}>{`${c.recognised} / ${c.parts}`}</span>
                    {c.unknown > 0 ? ` (${c.unknown} unknown)` : ''}
                  </td>
                )}
                {p.borders && (
                  <td className="mono" title={own !== undefined ? 'Its own border' : 'The base border'}>
                    {(own ?? p.borders.base).toFixed(3)}
                  </td>
                )}
              </tr>
            );
          })}
        </tbody>
      </table>
    </>
  );
}
