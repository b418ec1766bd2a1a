<?php
// Reads a multipart/form-data body part by part from a stream, handing each part's bytes to a sink in pieces,
// so uploads of any size pass through in bounded memory and the manifest can be checked before the files.

declare(strict_types=1);

namespace Duskmere\Service;

final class MultipartReader
{
    private const CHUNK_BYTES = 65536;
    private const MAX_HEADER_BYTES = 16384;

    private string $delimiter;
    // The body is read as if it began with CR LF, so the first boundary looks like every later one.
    private string $buffer = "\r\n";
    private bool $endOfStream = false;
    private string $state = 'preamble';

    /** @param resource $stream */
    public function __construct(private $stream, string $boundary)
    {
        $this->delimiter = "\r\n--" . $boundary;
    }

    /** Boundary of a multipart/form-data Content-Type, or null when the type is something else. */
    public static function boundaryOf(string $contentType): ?string
    {
        if (!preg_match('~\Amultipart/form-data\s*;~i', $contentType)
            || !preg_match('/;\s*boundary=(?:"([^"]{1,200})"|([^;\s]{1,200}))/i', $contentType, $match)) {
            return null;
        }
        return $match[1] !== '' ? $match[1] : $match[2];
    }

    /**
     * Moves to the next part and returns its form field name and file name, or null after the closing
     * boundary. A part whose body was not read is skipped.
     * @return array{name: string, filename: ?string}|null
     */
    public function nextPart(): ?array
    {
        if ($this->state === 'preamble') {
            $this->readBody(null);
        } elseif ($this->state === 'body') {
            $this->readBody(null);
        } elseif ($this->state === 'done') {
            return null;
        }
        // After a boundary: "--" closes the form, otherwise optional padding and CR LF open the next part.
        $this->fill(2);
        if (str_starts_with($this->buffer, '--')) {
            $this->state = 'done';
            return null;
        }
        $end = $this->find("\r\n\r\n", self::MAX_HEADER_BYTES);
        $lines = explode("\r\n", substr($this->buffer, 0, $end));
        $this->buffer = substr($this->buffer, $end + 4);
        if (trim(array_shift($lines), " \t") !== '') {
            throw new HttpError(400, 'Malformed multipart body: unexpected text after a boundary.');
        }
        $disposition = '';
        foreach ($lines as $line) {
            [$name, $value] = array_pad(explode(':', $line, 2), 2, '');
            if (strcasecmp(trim($name), 'Content-Disposition') === 0) {
                $disposition = $value;
            }
        }
        if (!preg_match('/(?:^|;)\s*name="([^"]*)"/i', $disposition, $name)) {
            throw new HttpError(400, 'Malformed multipart body: a part has no form field name.');
        }
        $this->state = 'body';
        return [
            'name' => $name[1],
            'filename' => preg_match('/;\s*filename="([^"]*)"/i', $disposition, $file) ? $file[1] : null,
        ];
    }

    /**
     * Streams the current part's bytes to $sink (null discards them) up to the next boundary.
     * @param (callable(string): void)|null $sink
     */
    public function readBody(?callable $sink): void
    {
        $keep = strlen($this->delimiter) - 1;
        while (true) {
            $at = strpos($this->buffer, $this->delimiter);
            if ($at !== false) {
                if ($sink !== null && $at > 0) {
                    $sink(substr($this->buffer, 0, $at));
                }
                $this->buffer = substr($this->buffer, $at + strlen($this->delimiter));
                $this->state = 'boundary';
                return;
            }
            if ($this->endOfStream) {
                throw new HttpError(400, 'Malformed multipart body: it ends before its closing boundary.');
            }
            // Hold back what could be the start of a boundary split across two reads.
            if (strlen($this->buffer) > $keep) {
                $piece = substr($this->buffer, 0, -$keep);
                $this->buffer = substr($this->buffer, -$keep);
                if ($sink !== null) {
                    $sink($piece);
                }
            }
            $this->readChunk();
        }
    }

    /** Reads and drops whatever the client still sends, so an early refusal reaches it as a reply. */
    public function drain(): void
    {
        while (!$this->endOfStream) {
            $this->buffer = '';
            $this->readChunk();
        }
    }

    private function fill(int $bytes): void
    {
        while (strlen($this->buffer) < $bytes && !$this->endOfStream) {
            $this->readChunk();
        }
        if (strlen($this->buffer) < $bytes) {
            throw new HttpError(400, 'Malformed multipart body: it ends before its closing boundary.');
        }
    }

    private function find(string $needle, int $limit): int
    {
        while (($at = strpos($this->buffer, $needle)) === false) {
            if (strlen($this->buffer) > $limit || $this->endOfStream) {
                throw new HttpError(400, 'Malformed multipart body: part headers are missing or too long.');
            }
            $this->readChunk();
        }
        return $at;
    }

    private function readChunk(): void
    {
        $chunk = fread($this->stream, self::CHUNK_BYTES);
        if ($chunk === false || $chunk === '') {
            // The request body is a blocking stream: an empty read means it is over.
            $this->endOfStream = true;
            return;
        }
        $this->buffer .= $chunk;
    }
}
