<?php
// Writes the three kinds of reply: JSON documents for successful actions, plain text for refusals (the
// client shows that text to its user), and file bytes with their length for downloads.

declare(strict_types=1);

namespace Duskmere\Service;

final class Reply
{
    public static function json(array $document): void
    {
        $body = JsonText::encode($document);
        http_response_code(200);
        header('Content-Type: application/json');
        header('Content-Length: ' . strlen($body));
        header('Cache-Control: no-store');
        echo $body;
    }

    public static function text(int $status, string $text, array $headers = []): void
    {
        http_response_code($status);
        header('Content-Type: text/plain; charset=utf-8');
        header('Content-Length: ' . strlen($text));
        header('Cache-Control: no-store');
        foreach ($headers as $header) {
            header($header);
        }
        echo $text;
    }

    /** @param resource $handle an open file, streamed to the client in pieces */
    public static function file($handle, int $size): void
    {
        while (ob_get_level() > 0) {
            ob_end_clean();
        }
        http_response_code(200);
        header('Content-Type: application/octet-stream');
        header('Content-Length: ' . $size);
        header('Cache-Control: no-store');
        $output = fopen('php://output', 'wb');
        stream_copy_to_stream($handle, $output);
        fclose($output);
    }
}
