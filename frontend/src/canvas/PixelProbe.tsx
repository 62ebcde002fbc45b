import { useRef, useState, type PointerEvent } from 'react';
import { api } from '../client/client';
import { AreaProbe } from './AreaProbe';
import { contained_rect, moved_enough, picture_fraction, pixel_tip_text, type AreaStats, type Box, type PixelReading } from './probe';

interface Drag {
  from: [number, number];
  to: [number, number];
  pressed: { x: number; y: number };
}

/** A block's live thumbnail: hover reads one pixel, a drag reads the statistics of a rectangle. */
export function PixelProbe({ node, image, alt }: { node: string; image: string; alt: string }) {
  const box = useRef<HTMLDivElement>(null);
  const picture = useRef<HTMLImageElement>(null);
  const asking = useRef(false);
  const onPicture = useRef(false);
  const [tip, setTip] = useState<{ x: number; y: number; reading: PixelReading } | null>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const dragRef = useRef<Drag | null>(null);
  const [area, setArea] = useState<AreaStats | null>(null);

  const drawn = (): { element: Box; picture: Box } | undefined => {
    const el = box.current;
    const img = picture.current;
    if (!el || !img) return undefined;
    const r = el.getBoundingClientRect();
    const element = { left: r.left, top: r.top, width: r.width, height: r.height };
    return { element, picture: contained_rect(element, img.naturalWidth, img.naturalHeight) };
  };

  const fractionAt = (e: PointerEvent) => {
    const d = drawn();
    return d ? { d, f: picture_fraction(d.picture, e.clientX, e.clientY) } : undefined;
  };

  const setDragBoth = (next: Drag | null) => {
    dragRef.current = next;
    setDrag(next);
  };

  const onMove = (e: PointerEvent) => {
    const at = fractionAt(e);
    const f = at?.f;
    onPicture.current = f !== undefined;
    const current = dragRef.current;
    if (current) {
      if (f) setDragBoth({ ...current, to: f });
      return;
    }
    if (!f || !at) {
      setTip(null);
      return;
    }
    if (asking.current) return;
    asking.current = true;
    const px = e.clientX - at.d.element.left;
    const py = e.clientY - at.d.element.top;
    api()
      .probe_pixel(node, f[0], f[1])
      .then(
        (reply) => {
          asking.current = false;
          if (!onPicture.current || dragRef.current) return;
          setTip(reply ? { x: px, y: py, reading: reply as PixelReading } : null);
        },
        () => {
          asking.current = false;
        },
      );
  };

  const onDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    const f = fractionAt(e)?.f;
    if (!f) return;
    e.stopPropagation();
    e.preventDefault();
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    setArea(null);
    setTip(null);
    setDragBoth({ from: f, to: f, pressed: { x: e.clientX, y: e.clientY } });
  };

  const onUp = (e: PointerEvent) => {
    const current = dragRef.current;
    if (!current) return;
    e.stopPropagation();
    setDragBoth(null);
    if (!moved_enough(current.pressed, { x: e.clientX, y: e.clientY })) return;
    api()
      .probe_area(node, current.from, current.to)
      .then(
        (reply) => setArea(reply ? (reply as AreaStats) : null),
        () => {},
      );
  };

  const onLeave = () => {
    onPicture.current = false;
    setTip(null);
  };

  let rect: React.CSSProperties | undefined;
  if (drag) {
    const d = drawn();
    if (d) {
      const p = d.picture;
      const [ax, ay] = drag.from;
      const [bx, by] = drag.to;
      rect = {
        left: p.left - d.element.left + Math.min(ax, bx) * p.width,
        top: p.top - d.element.top + Math.min(ay, by) * p.height,
        width: Math.abs(bx - ax) * p.width,
        height: Math.abs(by - ay) * p.height,
      };
    }
  }

  return (
    <div
      ref={box}
      className="probed nodrag nopan nowheel"
      onPointerMove={onMove}
      onPointerDown={onDown}
      onPointerUp={onUp}
      onPointerLeave={onLeave}
    >
      <img ref={picture} src={image} alt={alt} draggable={false} />
      {rect && <div className="probe-rect" style={rect} />}
      {tip && !drag && (
        <div className="probe-tip" style={{ left: tip.x + 12, top: tip.y + 12 }}>
          <span
            className="probe-swatch"
            style={{ background: `rgb(${tip.reading.rgb[0]}, ${tip.reading.rgb[1]}, ${tip.reading.rgb[2]})` }}
          />
          {pixel_tip_text(tip.reading)}
        </div>
      )}
      {area && <AreaProbe stats={area} onClose={() => setArea(null)} />}
    </div>
  );
}
