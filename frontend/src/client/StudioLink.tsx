import { useEffect, useState } from 'react';
import type { ApiClient } from './client';

/** Says at once when the studio behind the page has gone; the page's work stays as it is. */
export function StudioLinkBanner({ client }: { client: ApiClient }) {
  const [answering, setAnswering] = useState(true);
  useEffect(() => {
    // The stream is opened by the editor's first subscription; the link is told from then on.
    return client.studio_link(setAnswering);
  }, [client]);
  if (answering) return null;
  return (
    <div className="recovery studio-gone" role="alert">
      <span>
        ZORQ Studio is not answering: it was closed or has stopped. Nothing here can run until it is back. Start it again and open the address it
        prints: unsaved work is offered there.
      </span>
      <button type="button" onClick={() => window.location.reload()}>
        Reload
      </button>
    </div>
  );
}
