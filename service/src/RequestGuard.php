<?php
// Checks that a request comes from a holder of the API key and was signed over exactly the bytes received.
// The checks run in a fixed order (key, timestamp, payload hash, save name header, signature, save name), each
// as its own step, because for uploads the payload only becomes known after part of the body has been read.

declare(strict_types=1);

namespace Duskmere\Service;

final class RequestGuard
{
    private const SAVE_NAME_PATTERN = '/\A[^\/\\\\\p{Cc}]{1,128}\z/u';

    public function __construct(
        private readonly Settings $settings,
        private readonly array $server,
        private readonly int $now,
    ) {
    }

    public function header(string $name): string
    {
        $value = $this->server['HTTP_' . strtoupper(str_replace('-', '_', $name))] ?? '';
        return is_string($value) ? $value : '';
    }

    public function caller(): Caller
    {
        return new Caller($this->header('X-Machine-Id'), $this->header('X-Machine-Name'), $this->header('X-Session-Token'));
    }

    public function checkCredentials(): void
    {
        if ($this->settings->apiKey === '') {
            throw new HttpError(503, 'The service has no API key configured (DUSKMERE_API_KEY); all requests are refused.');
        }
        if (!hash_equals($this->settings->apiKey, $this->header('X-API-Key'))) {
            throw new HttpError(401, 'Invalid API key.');
        }
        $timestamp = $this->header('X-Timestamp');
        if (!preg_match('/\A[0-9]{1,18}\z/', $timestamp)) {
            throw new HttpError(401, 'Missing or malformed X-Timestamp.');
        }
        if (abs($this->now - (int) $timestamp) > $this->settings->clockSkewSeconds) {
            throw new HttpError(401, 'X-Timestamp is outside the accepted clock skew of '
                . $this->settings->clockSkewSeconds . ' seconds; check the clocks of both machines.');
        }
    }

    /** The payload is the request body, or the manifest field for uploads. */
    public function checkPayload(string $payload): void
    {
        if (!hash_equals(hash('sha256', $payload), $this->header('X-Payload-SHA256'))) {
            throw new HttpError(400, 'X-Payload-SHA256 does not match the payload received.');
        }
    }

    public function checkSaveNameHeader(string $saveNameInPayload): void
    {
        if ($this->header('X-Save-Name') !== $saveNameInPayload) {
            // HTTP drops blanks around header values, so such a name can never arrive intact.
            $hint = trim($saveNameInPayload, " \t") === $this->header('X-Save-Name')
                ? ' A save name cannot begin or end with a blank.' : '';
            throw new HttpError(400, 'X-Save-Name does not match the save_name of the payload.' . $hint);
        }
    }

    public function checkSignature(string $action): void
    {
        $canonical = implode("\n", [
            'POST',
            $action,
            $this->header('X-Timestamp'),
            $this->header('X-Machine-Id'),
            $this->header('X-Session-Token'),
            $this->header('X-Payload-SHA256'),
            $this->header('X-Save-Name'),
        ]);
        $expected = hash_hmac('sha256', $canonical, $this->settings->signingKey());
        if (!hash_equals($expected, $this->header('X-Signature'))) {
            throw new HttpError(401, 'Invalid request signature.');
        }
    }

    public static function checkSaveName(string $saveName): void
    {
        if (!preg_match(self::SAVE_NAME_PATTERN, $saveName)) {
            throw new HttpError(400, 'Invalid save name: it must be 1 to 128 characters of UTF-8 text without '
                . '"/", "\\" or control characters.');
        }
    }
}
