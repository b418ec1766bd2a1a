<?php
// The service's streaming multipart reader, fed through a stream that hands out the body in small pieces of
// varying size, so every boundary falls across reads somewhere; plus the malformed bodies it must refuse.

declare(strict_types=1);

require __DIR__ . '/support/harness.php';
require SERVICE_DIR . '/src/bootstrap.php';

use Duskmere\Service\HttpError;
use Duskmere\Service\MultipartReader;

/** A read-only stream over a string that returns at most a few bytes per read. */
final class TrickleStream
{
    public static array $bodies = [];
    public mixed $context;
    private string $body = '';
    private int $offset = 0;
    private int $step = 1;

    public function stream_open(string $path, string $mode, int $options, ?string &$opened): bool
    {
        $name = substr($path, strlen('trickle://'));
        [$this->body, $this->step] = self::$bodies[$name];
        return true;
    }

    public function stream_read(int $count): string
    {
        // Sizes cycle through 1 .. step, so reads end at every offset of the delimiter over the body.
        $size = min($count, 1 + ($this->offset % $this->step));
        $piece = substr($this->body, $this->offset, $size);
        $this->offset += strlen($piece);
        return $piece;
    }

    public function stream_eof(): bool
    {
        return $this->offset >= strlen($this->body);
    }
}

stream_wrapper_register('trickle', TrickleStream::class);

/** Reads every part of $body with pieces of up to $step bytes; returns [name => bytes]. */
function read_parts(string $body, string $boundary, int $step): array
{
    TrickleStream::$bodies['b'] = [$body, $step];
    $reader = new MultipartReader(fopen('trickle://b', 'rb'), $boundary);
    $parts = [];
    while (($part = $reader->nextPart()) !== null) {
        $bytes = '';
        $reader->readBody(static function (string $piece) use (&$bytes): void {
            $bytes .= $piece;
        });
        $parts[$part['name']] = $bytes;
    }
    return $parts;
}

function form_body(string $boundary, array $parts): string
{
    $body = '';
    foreach ($parts as $name => $bytes) {
        $body .= "--$boundary\r\nContent-Disposition: form-data; name=\"$name\"; filename=\"$name.bin\"\r\n"
            . "Content-Type: application/octet-stream\r\n\r\n$bytes\r\n";
    }
    return $body . "--$boundary--\r\n";
}

run_cases('multipart reader', [
    'parts come out byte for byte whichever way the body is split' => function (): void {
        $boundary = '----DuskmereBoundary' . guid();
        $parts = ['manifest' => '{"files":[]}', 'empty' => '', 'crlf' => "\r\n", 'dashes' => "--\r\n--",
            'near' => "\r\n--" . substr($boundary, 0, -1) . '!', 'prefix' => "\r\n" . substr("--$boundary", 0, 30),
            'random' => random_bytes(3000)];
        $body = form_body($boundary, $parts);
        foreach ([1, 2, 3, 7, 61, 64, 997] as $step) {
            check_same($parts, read_parts($body, $boundary, $step), "pieces of up to $step bytes");
        }
    },

    'preamble, transport padding, quoted boundary and an unread part are handled' => function (): void {
        $boundary = 'simple';
        $body = "preamble text\r\n--simple  \r\nContent-Disposition: form-data; name=\"skipped\"\r\n\r\nskip me\r\n"
            . "--simple\r\ncontent-disposition: form-data; name=\"kept\"\r\n\r\nkeep me\r\n--simple--";
        TrickleStream::$bodies['b'] = [$body, 5];
        $reader = new MultipartReader(fopen('trickle://b', 'rb'), $boundary);
        check_same('skipped', $reader->nextPart()['name'], 'first part after the preamble and padding');
        check_same('kept', $reader->nextPart()['name'], 'second part, after skipping the first unread');
        $bytes = '';
        $reader->readBody(static function (string $piece) use (&$bytes): void {
            $bytes .= $piece;
        });
        check_same('keep me', $bytes, 'second part bytes');
        check_same(null, $reader->nextPart(), 'closing boundary without a final CR LF');
        check_same('a b', MultipartReader::boundaryOf('multipart/form-data; boundary="a b"'), 'quoted boundary');
        check_same('x', MultipartReader::boundaryOf('Multipart/Form-Data; charset=utf-8; boundary=x'), 'boundary after a parameter');
        check_same(null, MultipartReader::boundaryOf('application/json'), 'not a form');
        check_same(null, MultipartReader::boundaryOf('multipart/form-data'), 'form without a boundary');
    },

    'malformed bodies are refused with 400' => function (): void {
        $boundary = 'b0undary';
        $cases = [
            'no closing boundary' => "--b0undary\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nbytes",
            'no boundary at all' => 'just text',
            'empty body' => '',
            'part without a name' => "--b0undary\r\nContent-Type: text/plain\r\n\r\nx\r\n--b0undary--\r\n",
            'headers never end' => "--b0undary\r\nContent-Disposition: form-data; name=\"a\"\r\n" . str_repeat('X', 20000),
            'text after a boundary' => "--b0undary junk\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--b0undary--",
        ];
        foreach ($cases as $name => $body) {
            try {
                read_parts($body, $boundary, 13);
                throw new TestFailure("$name: accepted");
            } catch (HttpError $e) {
                check_same(400, $e->status, "$name: status");
                check(str_contains($e->getMessage(), 'multipart'), "$name: message names the fault: {$e->getMessage()}");
            }
        }
    },
]);
